/*
 * Produces the decoding results of a batch in three ways. Two of them loop over utterances, clear
 * the session before each one, call a supplied function and append a result set, so sets land in
 * utterance order. The third drives a decoder with all streams at the same position: StepLoop owns
 * the host copies of the inputs and has the graph rebuilt when the mask grows, while the function
 * around it feeds the prompt and then feeds back the chosen tokens until the streams close or a
 * limit is reached. It hands over token lists and stop reasons rather than result sets.
 */
#include "blocks/batch_run.h"

#include "base/log.h"
#include "blocks/repetition_guard.h"

#include <algorithm>
#include <cmath>

namespace transcribe {

transcribe_status decode_batch_slices(transcribe_session & session, int n, const float * encoded, size_t stride,
                                      int64_t encode_us, int64_t mel_us,
                                      const std::function<transcribe_status(int, const float *)> & decode) {
    // Integer division drops the remainder: 1000 us over 3 utterances puts 333 in each set.
    const int64_t share = std::max(n, 1);
    for (int i = 0; i < n; ++i) {
        if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        session.clear_result();
        const transcribe_status status = decode(i, encoded + static_cast<size_t>(i) * stride);
        // A failing status does not end the loop; it travels in the captured set, so later
        // utterances keep their place in the results.
        transcribe_session::ResultSet set = session.capture_result(status);
        set.mel_us = mel_us / share;
        set.encode_us = encode_us / share;
        session.results.push_back(std::move(set));
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_batch_serial(transcribe_session & session, const float * const * pcm, const int32_t * n_samples,
                                   int n, const std::function<transcribe_status(const float *, int)> & run) {
    // Kept outside the session because the session's own flag is cleared for each utterance; every
    // return below writes it back.
    bool truncated = false;
    for (int i = 0; i < n; ++i) {
        if (session.abort_requested()) {
            session.truncated = truncated;
            return TRANSCRIBE_ERR_ABORTED;
        }
        session.clear_result();
        // These would otherwise carry over from the previous utterance into this one's run.
        session.truncated = session.repetition_stopped = false;
        session.mel_us = session.encode_us = session.decode_us = 0;
        // Stands when the input is null or has no samples: the utterance is recorded as invalid
        // without calling `run`.
        transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (pcm[i] != nullptr && n_samples[i] > 0) {
            status = run(pcm[i], n_samples[i]);
            if (status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || status == TRANSCRIBE_ERR_OUTPUT_REPETITION) truncated = true;
        }
        // A failed run may still have left a partial result, which is kept together with its
        // failing status.
        if (status == TRANSCRIBE_OK || session.has_result) {
            session.results.push_back(session.capture_result(status));
        } else {
            // With nothing to capture, a set holding just the status keeps the results aligned:
            // three inputs with a null second one still give three sets.
            transcribe_session::ResultSet failed;
            failed.status = status;
            session.results.push_back(std::move(failed));
        }
        // Tested after the push, so an utterance aborted midway has its own set, unlike one that
        // an abort kept from starting.
        if (status == TRANSCRIBE_ERR_ABORTED) {
            session.truncated = truncated;
            return TRANSCRIBE_ERR_ABORTED;
        }
    }
    session.truncated = truncated;
    return TRANSCRIBE_OK;
}

namespace {

constexpr const char * kLabel = "batched decode";

// The host side of the batched step loop: the mask, the per-stream inputs
// and the family's current step graph.
class StepLoop {
public:
    // `build` is held by reference and must outlive the loop. The position vectors take their size
    // from streams_, which works because streams_ is declared before them.
    StepLoop(ggml_backend_sched_t sched, const EncDecStepBuilder & build, int32_t streams, int32_t capacity)
        : input(static_cast<size_t>(streams)), chosen(static_cast<size_t>(streams)), sched_(sched), build_(build),
          streams_(static_cast<size_t>(streams)), capacity_(capacity), positions_(streams_), positions_i64_(streams_) {}

    // Must succeed before the first step. Every position starts hidden; step() opens them one at a
    // time.
    transcribe_status start(int32_t width) {
        width_ = width;
        if (const transcribe_status s = build(width); s != TRANSCRIBE_OK) return s;
        mask_.assign(streams_ * static_cast<size_t>(width_), ggml_fp32_to_fp16(-INFINITY));
        return TRANSCRIBE_OK;
    }

    // Doubles the mask until it covers position p (capped at the capacity)
    // and rebuilds the graph for the new width.
    transcribe_status widen(int32_t p) {
        if (p < width_) return TRANSCRIBE_OK;
        // From width 8 with capacity 12, position 8 doubles the width to 16, which is then cut to
        // 12. The 64-bit type keeps the doubling from overflowing.
        int64_t wider = width_;
        while (wider <= p && wider < capacity_) wider *= 2;
        const auto width = static_cast<int32_t>(std::min<int64_t>(wider, capacity_));
        if (width == width_) return TRANSCRIBE_OK;
        // Row offsets depend on the width, so the mask is laid out anew instead of being extended.
        // Positions 0..p-1 are opened again because every stream has already stepped through them.
        mask_.assign(streams_ * static_cast<size_t>(width), ggml_fp32_to_fp16(-INFINITY));
        for (size_t s = 0; s < streams_; ++s)
            std::fill_n(mask_.begin() + static_cast<ptrdiff_t>(s * static_cast<size_t>(width)), p, ggml_fp32_to_fp16(0.0f));
        width_ = width;
        const transcribe_status status = build(width);
        if (status == TRANSCRIBE_ERR_OUT_OF_MEMORY)
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or the "
                    "batch size.",
                    kLabel);
        return status;
    }

    // Every stream at position p with its `input` token; the choices land in `chosen`.
    transcribe_status step(int32_t p) {
        for (size_t s = 0; s < streams_; ++s) {
            positions_[s] = p;
            positions_i64_[s] = p;
            // Opened before the compute so that the token can attend to itself as well as to
            // earlier positions. Finished streams are opened too, since they keep stepping.
            mask_[s * static_cast<size_t>(width_) + static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        }
        // All inputs are sent whole at each step, because a rebuild replaces the tensors in io_.
        // The two position inputs are optional and are skipped when null.
        upload(io_.tokens, input.data(), input.size() * sizeof(int32_t));
        upload(io_.positions, positions_.data(), positions_.size() * sizeof(int32_t));
        upload(io_.positions_i64, positions_i64_.data(), positions_i64_.size() * sizeof(int64_t));
        upload(io_.kq_mask, mask_.data(), mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status status = ggml_backend_sched_graph_compute(sched_, io_.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: step compute failed (%d)", kLabel, static_cast<int>(status));
            return TRANSCRIBE_ERR_BACKEND;
        }
        if (streams_ > 0) ggml_backend_tensor_get(io_.argmax, chosen.data(), 0, chosen.size() * sizeof(int32_t));
        ++steps;
        return TRANSCRIBE_OK;
    }

    std::vector<int32_t> input;
    std::vector<int32_t> chosen;
    int32_t steps = 0;

private:
    transcribe_status build(int32_t width) {
        // Drops the previous graph's pointers, so a tensor the callback leaves unset stays null
        // and is caught below.
        io_ = {};
        if (const transcribe_status s = build_(width, io_); s != TRANSCRIBE_OK) return s;
        if (io_.graph == nullptr || io_.tokens == nullptr || io_.kq_mask == nullptr || io_.argmax == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: the step graph lacks its token input, mask or output", kLabel);
            return TRANSCRIBE_ERR_BACKEND;
        }
        return TRANSCRIBE_OK;
    }

    static void upload(ggml_tensor * tensor, const void * data, size_t bytes) {
        if (tensor != nullptr && bytes > 0) ggml_backend_tensor_set(tensor, data, 0, bytes);
    }

    ggml_backend_sched_t sched_;
    const EncDecStepBuilder & build_;
    size_t streams_;
    int32_t capacity_;
    int32_t width_ = 0;
    EncDecStepIO io_;
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> positions_i64_;
};

bool loop_arguments_valid(const std::vector<int32_t> & prompt, int32_t n_prompt, int32_t initial_width,
                          int32_t capacity, int32_t n_streams, const std::vector<uint8_t> & active,
                          const std::vector<std::vector<int32_t>> & out_tokens) {
    const auto streams = static_cast<size_t>(n_streams);
    // A prompt exactly as long as the capacity passes: its last step still yields one token per
    // open stream, and the generation loop then stops at once. A negative stream count is rejected
    // before the list sizes are compared with its cast value.
    return n_prompt >= 1 && static_cast<size_t>(n_prompt) <= prompt.size() && n_prompt <= capacity &&
           initial_width >= 1 && n_streams >= 0 && active.size() >= streams && out_tokens.size() >= streams;
}

}  // namespace

transcribe_status run_batched_encdec_step_loop(transcribe_session & session, ggml_backend_sched_t sched,
                                               const EncDecStepBuilder & build_step,
                                               const std::vector<int32_t> & prompt, int32_t n_prompt,
                                               int32_t initial_width, int32_t budget, int32_t capacity,
                                               int32_t end_token, int32_t n_streams,
                                               const std::vector<uint8_t> & active,
                                               std::vector<std::vector<int32_t>> & out_tokens, int32_t * n_steps,
                                               std::vector<uint8_t> * stop_reasons) {
    if (!loop_arguments_valid(prompt, n_prompt, initial_width, capacity, n_streams, active, out_tokens)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid prompt, widths or stream lists", kLabel);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const auto streams = static_cast<size_t>(n_streams);
    StepLoop loop(sched, build_step, n_streams, capacity);
    if (const transcribe_status s = loop.start(initial_width); s != TRANSCRIBE_OK) return s;
    std::vector<uint8_t> done(streams), repeated(streams);
    std::vector<int32_t> last(streams, end_token);
    // Inactive streams count as done from the start. They still occupy their place in the graph,
    // fed the prompt and then the end token, but gain no tokens.
    for (size_t s = 0; s < streams; ++s) done[s] = active[s] == 0;

    const auto feed = [&](int32_t p) -> transcribe_status {
        if (const transcribe_status s = loop.widen(p); s != TRANSCRIBE_OK) return s;
        return loop.step(p);
    };
    // The open streams take their choices; the end token closes a stream.
    const auto take = [&](bool guard) {
        for (size_t s = 0; s < streams; ++s) {
            if (done[s]) continue;
            last[s] = loop.chosen[s];
            if (last[s] == end_token) {
                done[s] = 1;
                continue;
            }
            // Appended before the guard runs, so the guard judges the list with the newest token
            // in it. The end token itself is not stored.
            out_tokens[s].push_back(last[s]);
            if (guard && stop_on_repetition(out_tokens[s], kLabel, TRANSCRIBE_LOG_WARN)) done[s] = repeated[s] = 1;
        }
    };

    for (int32_t p = 0; p < n_prompt; ++p) {
        if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        std::fill(loop.input.begin(), loop.input.end(), prompt[static_cast<size_t>(p)]);
        if (const transcribe_status s = feed(p); s != TRANSCRIBE_OK) return s;
    }
    // The last prompt step has already chosen each stream's first new token; the choices of
    // earlier prompt steps are overwritten unread.
    take(false);
    // One token came from the prompt, hence the -1: with a prompt of 4 and a budget of 3, steps
    // run at positions 4 and 5 for the other two. The sum is 64-bit so a huge budget cannot
    // overflow it.
    const int64_t end = static_cast<int64_t>(n_prompt) + budget - 1;
    for (int32_t p = n_prompt; budget > 1 && p < end; ++p) {
        if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
        // Running out of capacity is no error; streams still open are reported as STOP_BUDGET.
        if (p >= capacity) break;
        for (size_t s = 0; s < streams; ++s) loop.input[s] = done[s] ? end_token : last[s];
        if (const transcribe_status s = feed(p); s != TRANSCRIBE_OK) return s;
        take(true);
    }

    // Reached just on normal completion. After an abort or a failed step the two optional outputs
    // are untouched, while out_tokens keeps the tokens taken so far.
    if (n_steps != nullptr) *n_steps = loop.steps;
    std::vector<uint8_t> reasons(streams, STOP_END);
    for (size_t s = 0; s < streams; ++s) {
        if (active[s] == 0) continue;
        // Tested before `done`, which a repetition sets as well. A stream that is done without it
        // met the end token and keeps STOP_END.
        if (repeated[s]) {
            reasons[s] = STOP_REPETITION;
        } else if (!done[s]) {
            reasons[s] = STOP_BUDGET;
            trim_repetition_at_budget_stop(out_tokens[s], kLabel, TRANSCRIBE_LOG_WARN);
        }
    }
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
