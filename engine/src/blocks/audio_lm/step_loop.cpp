/*
 * Runs greedy decoding for several streams in lockstep: each pass uploads one token, position,
 * cache row and mask row per stream, computes the shared graph and reads back one chosen token per
 * stream. Finished streams stay in the batch, because the graph's width is fixed, but their output
 * is ignored. The mask is kept on the host and opens one more cache column per live stream as it
 * advances. Stop reasons are worked out only after the loop, from each stream's last token and its
 * repetition flag.
 */
#include "blocks/audio_lm/step_loop.h"

#include "base/log.h"
#include "blocks/repetition_guard.h"

#include <algorithm>
#include <cmath>

namespace transcribe::causal_lm {

namespace {

constexpr const char * kLabel = "batched decode";

bool holds(const ggml_tensor * t, int64_t n) { return t != nullptr && ggml_nelements(t) >= n; }

// The cast of a negative count is harmless because n_streams >= 0 is tested before any size
// comparison. max_kv must be at least 1 so that the clamp to max_kv - 1 below has a valid range.
bool arguments_fit(const StepBatchedIO & io, int32_t n_streams, int32_t max_kv, const StepBatchedState & state,
                   const std::vector<std::vector<int32_t>> & tokens) {
    const auto streams = static_cast<size_t>(n_streams);
    return n_streams >= 0 && max_kv >= 1 && io.graph != nullptr && holds(io.tokens, n_streams) &&
           holds(io.positions, n_streams) && holds(io.rows, n_streams) &&
           holds(io.mask, int64_t(n_streams) * max_kv) && holds(io.next, n_streams) && state.active.size() >= streams &&
           state.first.size() >= streams && state.position.size() >= streams && tokens.size() >= streams;
}

// With zero streams there are no bytes to send and the call is skipped.
void upload(ggml_tensor * tensor, const void * data, size_t bytes) {
    if (bytes > 0) ggml_backend_tensor_set(tensor, data, 0, bytes);
}

}  // namespace

transcribe_status run_batched_step_loop(SessionCore & session, ggml_backend_sched_t sched, const StepBatchedIO & io,
                                        int32_t n_streams, int32_t max_kv, int32_t end_token, int32_t budget,
                                        const StepBatchedState & state, std::vector<std::vector<int32_t>> & tokens,
                                        StepLoopStats * stats, std::vector<uint8_t> * stop_reasons) {
    if (!arguments_fit(io, n_streams, max_kv, state, tokens)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: the step graph, the state or the token lists do not hold %d streams",
                kLabel, n_streams);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t started = ggml_time_us();
    const auto streams = static_cast<size_t>(n_streams);
    const auto width = static_cast<size_t>(max_kv);
    // Working copies, as the state is const. An entry of current stops changing once its stream is
    // done, so it still holds the last token when the reasons are chosen.
    std::vector<int32_t> current(state.first.begin(), state.first.begin() + n_streams);
    std::vector<int32_t> position(state.position.begin(), state.position.begin() + n_streams);
    std::vector<uint8_t> done(streams), repeated(streams);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Added to attention scores: 0 lets a cache column through, minus infinity hides it. Stream s
    // owns the columns from s * width on.
    std::vector<ggml_fp16_t> mask(streams * width, ggml_fp32_to_fp16(-INFINITY));
    for (size_t s = 0; s < streams; ++s) {
        done[s] = state.active[s] == 0 || current[s] == end_token;
        // Opens the prompt's columns and the one the first token is written to: position 5 with
        // max_kv 8 opens columns 0 to 5. A negative position opens none.
        if (state.active[s] != 0 && position[s] >= 0)
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(s * width), std::min<size_t>(position[s] + 1u, width),
                        open);
    }

    std::vector<int32_t> step_positions(streams), next(streams);
    std::vector<int64_t> rows(streams);
    int32_t steps = 0;
    do {
        if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Streams past the cache (or inactive ones) still need a row inside it;
        // theirs is masked out and their choice is never read.
        for (size_t s = 0; s < streams; ++s) {
            step_positions[s] = std::clamp(position[s], 0, max_kv - 1);
            rows[s] = step_positions[s];
        }
        upload(io.tokens, current.data(), streams * sizeof(int32_t));
        upload(io.positions, step_positions.data(), streams * sizeof(int32_t));
        upload(io.rows, rows.data(), streams * sizeof(int64_t));
        upload(io.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        const ggml_status status = ggml_backend_sched_graph_compute(sched, io.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: step compute failed (%d)", kLabel, static_cast<int>(status));
            return TRANSCRIBE_ERR_BACKEND;
        }
        if (streams > 0) ggml_backend_tensor_get(io.next, next.data(), 0, streams * sizeof(int32_t));
        ++steps;

        for (size_t s = 0; s < streams; ++s) {
            // The first token is fed but not appended here, so a caller that wants it in the list
            // must put it there beforehand.
            if (done[s]) continue;
            current[s] = next[s];
            tokens[s].push_back(next[s]);
            if (++position[s] < max_kv) mask[s * width + static_cast<size_t>(position[s])] = open;
            // The end token is tested first, so a stream that ends exactly at its budget still
            // counts as ended.
            if (next[s] == end_token) {
                done[s] = 1;
            } else if (stop_on_repetition(tokens[s], kLabel, TRANSCRIBE_LOG_WARN)) {
                // The budget limits the list's length, entries present before the call included:
                // with one entry already there and a budget of 4, the stream stops after three
                // steps. A budget of 0 or less stops it after one.
                done[s] = repeated[s] = 1;
            } else if (tokens[s].size() >= static_cast<size_t>(std::max(budget, 0)) || position[s] >= max_kv) {
                done[s] = 1;
            }
        }
    } while (std::any_of(done.begin(), done.end(), [](uint8_t d) { return d == 0; }));

    if (stats) {
        stats->steps = steps;
        stats->elapsed_us = ggml_time_us() - started;
    }
    std::vector<uint8_t> reasons(streams, STOP_END);
    for (size_t s = 0; s < streams; ++s) {
        // Inactive streams and those whose first token was already the end token keep STOP_END.
        if (state.active[s] == 0 || current[s] == end_token) continue;
        if (repeated[s]) {
            reasons[s] = STOP_REPETITION;
        } else {
            // Also covers streams stopped by a full cache.
            reasons[s] = STOP_BUDGET;
            trim_repetition_at_budget_stop(tokens[s], kLabel, TRANSCRIBE_LOG_WARN);
        }
    }
    if (stop_reasons) *stop_reasons = std::move(reasons);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
