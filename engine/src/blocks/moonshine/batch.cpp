/*
 * Decodes a batch of encoded utterances together, then turns the outcome into one result set per
 * utterance. Control runs in a fixed order: the key/value cache is matched to the batch, one graph
 * projects the encoder frames into its cross half, and the step loop then extends all streams from
 * the start token. The two graph stages share nothing but that cache, so its rows must be filled
 * before a step graph reads them. Invalid utterances keep their stream, which keeps stream numbers
 * equal to input indices throughout.
 */
#include "blocks/moonshine/batch.h"

#include "base/log.h"
#include "base/threads.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace transcribe::moonshine {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string text(const DecoderView & dec, const char * rest) { return std::string(dec.family) + " run_batch: " + rest; }

bool compute(const BatchDecoder & d, ggml_cgraph * graph) {
    configure_sched_n_threads(d.session.sched, d.session.n_threads);
    return ggml_backend_sched_graph_compute(d.session.sched, graph) == GGML_STATUS_SUCCESS;
}

// Reuse needs an exact match, since the stream count, frame count and capacity all enter the row
// offsets. A reused cache is zeroed and its counters reset, which leaves it in the state of a
// newly made one; cross_ready stays false until fill_cross has computed.
transcribe_status ready_cache(const BatchDecoder & d, const DecoderView & dec, const BatchShape & shape,
                              int32_t streams, int32_t t_max) {
    MoonshineKvCache & kv = d.kv;
    if (!kv.empty() && kv.n_streams() == streams && kv.n_cross() == t_max && kv.n_ctx() == shape.capacity) {
        ggml_backend_buffer_clear(kv.self.buffer.get(), 0);
        ggml_backend_buffer_clear(kv.cross.buffer.get(), 0);
        kv.set_used(0);
        kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    const auto layers = static_cast<int32_t>(dec.blocks->size());
    if (!kv_cache_init_batched(kv, d.primary, shape.capacity, t_max, static_cast<int32_t>(dec.heads.d), layers, streams,
                               d.cache_type))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s",
                         text(dec, "batched KV cache allocation failed — out of memory.").c_str());
    return TRANSCRIBE_OK;
}

// Runs the cross projections once per batch. The graph's context is replaced when the step graph
// is staged, but the results survive because they are written into the cache's own buffers. Any
// early return leaves cross_ready false.
transcribe_status fill_cross(const BatchDecoder & d, const DecoderView & dec, const BatchFrames & in) {
    const int32_t count = static_cast<int32_t>(in.valid.size()), t_max = in.t_max;
    if (const transcribe_status st =
            d.stage(8 * kMiB, text(dec, "compute context allocation failed (cross_kv) — out of memory.").c_str());
        st != TRANSCRIBE_OK)
        return st;
    const MoonshineCrossKvGraph cross =
        build_cross_kv_graph_batched(d.session.graph_ctx.get(), dec, d.kv, t_max, count);
    if (cross.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(d.session.sched, cross.graph, dec.family, 4, t_max))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s",
                         text(dec, "cross_kv graph allocation failed — out of memory.").c_str());
    const size_t block = static_cast<size_t>(dec.heads.d) * static_cast<size_t>(t_max);
    std::vector<float> input(block * in.valid.size(), 0.0f);
    // Stream i starts at float i * d * t_max; with d = 4 and t_max = 5, stream 2 starts at 40.
    // Each valid utterance may hold at most d * t_max floats, or the copy would run into the next
    // stream. Shorter and invalid ones keep zeros in the rest of their block.
    for (size_t i = 0; i < in.valid.size(); ++i)
        if (in.valid[i])
            std::copy(in.frames[i].begin(), in.frames[i].end(), input.begin() + static_cast<ptrdiff_t>(i * block));
    ggml_backend_tensor_set(cross.encoder_out, input.data(), 0, input.size() * sizeof(float));
    if (!compute(d, cross.graph))
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s", text(dec, "cross_kv compute failed").c_str());
    d.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status decode_batch_together(const BatchDecoder & d, const DecoderView & dec, const BatchShape & shape,
                                        int32_t start, int32_t eos, const BatchFrames & in, BatchOutcome & out) {
    const auto streams = in.valid.size();
    const auto count = static_cast<int32_t>(streams);
    const int32_t t_max = in.t_max;
    if (const transcribe_status st = ready_cache(d, dec, shape, count, t_max); st != TRANSCRIBE_OK) return st;
    // The clock starts after the cache is prepared, so decode_us covers the cross projection and
    // the steps but not a cache allocation.
    const int64_t t_decode = ggml_time_us();
    if (const transcribe_status st = fill_cross(d, dec, in); st != TRANSCRIBE_OK) return st;

    // Each stream sees its own frames; an invalid one one frame, so its row is not all hidden.
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * streams, ggml_fp32_to_fp16(-INFINITY));
    // With t_max = 5 and three frames in stream 1, entries 5 to 7 become 0 and entries 8 and 9
    // stay at minus infinity, so the zero padding gets no attention weight.
    for (size_t i = 0; i < streams; ++i) {
        const auto open = static_cast<size_t>(in.valid[i] ? std::min(t_max, in.n_frames[i]) : 1);
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
    }
    transcribe_session & s = d.session;
    // Builds a step graph for one self-mask width. Staging replaces the compute context, so the
    // input tensors are new each time and the cross mask has to be uploaded again; the decoded
    // positions carry over in the cache.
    const EncDecStepBuilder build = [&](int32_t width, EncDecStepIO & io) -> transcribe_status {
        if (const transcribe_status st =
                d.stage(16 * kMiB, text(dec, "compute context allocation failed (step) — out of memory.").c_str());
            st != TRANSCRIBE_OK)
            return st;
        const MoonshineBatchedStepGraph g =
            build_step_graph_batched(s.graph_ctx.get(), dec, d.kv, width, t_max, count, true);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (!alloc_sched_graph(s.sched, g.graph, dec.family, 5, width))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s",
                             text(dec, "step graph allocation failed — out of memory.").c_str());
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        configure_sched_n_threads(s.sched, s.n_threads);
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return TRANSCRIBE_OK;
    };
    out.tokens.assign(streams, {});
    out.reasons.clear();
    if (const transcribe_status st =
            run_batched_encdec_step_loop(s, s.sched, build, {start}, 1, shape.initial_width, shape.budget,
                                         shape.capacity, eos, count, in.valid, out.tokens, nullptr, &out.reasons);
        st != TRANSCRIBE_OK)
        return st;
    out.decode_us = ggml_time_us() - t_decode;
    return TRANSCRIBE_OK;
}

void push_batch_results(transcribe_session & s, const BatchFrames & in, const BatchOutcome & out,
                        const std::vector<transcribe_status> & statuses, int64_t encode_us,
                        const std::function<void(const std::vector<int32_t> &)> & set_result) {
    // Flags must be 0 or 1, because only ones are counted. The divisions below are reached only
    // for a valid utterance, so the divisor is then at least 1.
    const auto n_valid = static_cast<int64_t>(std::count(in.valid.begin(), in.valid.end(), 1));
    for (size_t i = 0; i < in.valid.size(); ++i) {
        if (!in.valid[i]) {
            s.results.push_back({.status = statuses[i]});
            continue;
        }
        s.clear_result();
        set_result(out.tokens[i]);
        s.has_result = true;
        s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        // Text cut short by repetition or by the token budget is still delivered; only the status
        // tells it from a normal end.
        const transcribe_status status = out.reasons[i] == STOP_REPETITION ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                                         : out.reasons[i] == STOP_BUDGET   ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                                                           : TRANSCRIBE_OK;
        transcribe_session::ResultSet set = s.capture_result(status);
        set.mel_us = 0;
        // Integer division drops the remainder: 1000 us over three valid utterances gives 333
        // each.
        set.encode_us = encode_us / n_valid;
        set.decode_us = out.decode_us / n_valid;
        s.results.push_back(std::move(set));
    }
    s.clear_result();
}

}  // namespace transcribe::moonshine
