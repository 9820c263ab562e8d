/*
 * Runs a batch of clips through one shared decoder and keeps the failure of a single clip apart
 * from the failure of the batch. The per-clip records made in run_batch_together pass through
 * feature extraction, encoding, the cross cache and the step loop, and their ready flag tells each
 * step which streams carry data. A clip that drops out keeps its row in the batch, so stream i
 * belongs to input i from start to end. The order is fixed: the longest encoded clip sizes the
 * cache, the cache must exist before the cross pass fills it, and the step graphs read what that
 * pass wrote.
 */
#include "blocks/cohere/batch_kit.h"

#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/cohere/run_kit.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace transcribe::cohere {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// What one stream carries from step to step. After compute_features, ready means that mel holds
// features; after encode_all it means that encoded holds t_enc frames.
struct Utterance {
    std::vector<float> mel;
    int frames = 0;
    std::vector<float> encoded;  // [H, t_enc]
    int t_enc = 0;
    bool ready = false;
    // Stays in place for a clip that drops out without a status of its own: no samples, failed
    // features or a failed encoder run.
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// A new graph context; the tensors of the old one are forgotten first.
bool renew(transcribe_session & s, size_t bytes) {
    s.on_scratch_released();
    return fresh_graph_context(s, bytes);
}

// Features of every utterance with samples, one front-end thread each.
int64_t compute_features(const BatchFamily & f, int threads, const float * const * pcm, const int * n_samples, int n,
                         std::vector<Utterance> & u) {
    const int64_t start = ggml_time_us();
    // Each call writes just its own element of u, which already has its full size, so the threads
    // need no lock. A clip that fails still returns true and is told apart by its ready flag.
    parallel_for_all(n, threads, [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] <= 0) return true;
        const auto count = static_cast<size_t>(n_samples[i]);
        int mels = 0;
        if (f.mel.compute(pcm[i], count, x.mel, mels, x.frames, 1, 0) != TRANSCRIBE_OK || x.frames <= 0) return true;
        // Trimming can take the last frame away, so ready is decided after it.
        if (f.trim_padding_frame) x.frames = f.mel.drop_nemo_padding_frame(x.mel, x.frames, count);
        x.ready = x.frames > 0;
        return true;
    });
    return ggml_time_us() - start;
}

// The ready utterances' encoder outputs, one after another; a too-long one
// gets TRANSCRIBE_ERR_AUDIO_TOO_LONG and any failure leaves an utterance out. TRANSCRIBE_ERR_ABORTED when aborted.
transcribe_status encode_all(transcribe_session & s, const BatchFamily & f, std::vector<Utterance> & u,
                             int64_t & encode_us, int & t_max) {
    const std::string compute_failed = std::string(f.name) + " encode_one_to_host: encoder compute failed (%d)";
    // The pass holds a bare pointer into compute_failed, so that string has to outlive the loop.
    const EncoderPass pass{f.weights,      f.hp,          f.plan, f.backend_name, f.style, f.flash_encoder,
                           f.texts.encode_context_failed, compute_failed.c_str(), f.texts.encode_alloc_failed};
    std::vector<float> inv_freq, pos_emb;
    for (size_t i = 0; i < u.size(); ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        Utterance & x = u[i];
        if (!x.ready) continue;
        // Cleared up front and set again only after a good encoder run, so that each continue
        // below leaves the clip out.
        x.ready = false;
        const int t_enc = cohere_predict_t_enc(x.frames, f.hp.subsampling_factor);
        // A pos_emb_max_len of 0 or less turns the length limit off. The check uses the predicted
        // frame count, so a clip that is too long costs no encoder run.
        if (f.hp.pos_emb_max_len > 0 && t_enc > f.hp.pos_emb_max_len) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                    "max). See transcribe_capabilities.max_audio_ms.",
                    f.name, static_cast<int>(i), t_enc, f.hp.pos_emb_max_len,
                    static_cast<double>(f.max_audio_ms) / 1000.0);
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        ggml_tensor * out = nullptr;
        const transcribe_status st = encode_utterance(s, pass, x.frames, {x.mel, inv_freq, pos_emb, x.encoded}, out,
                                                      x.t_enc, [](const CohereEncoderGraph &) {});
        s.on_scratch_released();
        if (st != TRANSCRIBE_OK || x.t_enc < 1) continue;
        encode_us += s.encode_us;
        x.ready = true;
        // Only encoded clips count here, so a rejected long one does not widen the cache for the
        // others.
        t_max = std::max(t_max, x.t_enc);
    }
    return TRANSCRIBE_OK;
}

// The cleared cache when its shape fits, else a new one.
transcribe_status ready_cache(transcribe_session & s, CohereKvCache & cache, const BatchFamily & f, int n, int t_max,
                              int kv_cap) {
    // These three numbers set the strides of the cache layout, so a cache of another shape is
    // replaced even if it is larger.
    if (cache.buffer != nullptr && cache.n_batch == n && cache.t_enc == t_max && cache.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(cache.buffer.get(), 0);
        cache.set_n_past(0);
        // The cleared buffer holds no encoder output any more; fill_cross sets the flag again once
        // its graph has run.
        cache.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    cache.free();
    if (!kv_cache_init_batched(cache, f.plan.primary, kv_cap, t_max, f.hp.dec_hidden, f.hp.dec_n_layers, n,
                               precision_of(s.precision).cache, f.name))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, f.texts.cache_failed, kv_cap, t_max, f.hp.dec_hidden,
                         f.hp.dec_n_layers, n);
    return TRANSCRIBE_OK;
}

// Every stream's encoder output, padded to t_max frames, into the cross cache.
transcribe_status fill_cross(transcribe_session & s, CohereKvCache & cache, const BatchFamily & f,
                             const std::vector<Utterance> & u, int t_max) {
    const int n = static_cast<int>(u.size());
    if (!renew(s, 8 * kMiB)) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", f.texts.cross_context_failed);
    const CohereCrossGraph g = build_cross_kv_graph_batched(s.graph_ctx.get(), f.weights, f.hp, cache, t_max, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate_graph(s, g.graph, f.name, 1, f.texts.cross_alloc_failed);
        st != TRANSCRIBE_OK)
        return st;
    // Floats per stream. With dec_hidden 4 and t_max 3 this is 12, so stream 2 starts at element
    // 24; a shorter clip leaves zeros at the end of its part, and one that was not encoded is all
    // zeros.
    const size_t stream = static_cast<size_t>(f.hp.dec_hidden) * static_cast<size_t>(t_max);
    std::vector<float> input(stream * u.size(), 0.0f);
    for (size_t i = 0; i < u.size(); ++i)
        if (u[i].ready)
            std::copy_n(u[i].encoded.begin(), std::min(u[i].encoded.size(), stream),
                        input.begin() + static_cast<ptrdiff_t>(i * stream));
    upload(g.encoder_out, input);
    const std::string failed = std::string(f.name) + " run_batch: cross_kv compute failed (%d)";
    if (const transcribe_status st = compute_graph(s, g.graph, failed.c_str()); st != TRANSCRIBE_OK) return st;
    cache.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Each stream sees its own frames; one that was not encoded sees one, so
// that its row is never wholly hidden.
std::vector<ggml_fp16_t> cross_mask(const std::vector<Utterance> & u, int t_max) {
    // The mask is added to the attention scores: minus infinity hides a frame and 0 leaves it
    // visible. With t_max 5, a stream of 3 frames gets 0, 0, 0, -inf, -inf.
    std::vector<ggml_fp16_t> mask(u.size() * static_cast<size_t>(t_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < u.size(); ++i) {
        const auto open = static_cast<ptrdiff_t>(u[i].ready ? std::min(t_max, u[i].t_enc) : 1);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * t_max, open, ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

// Any reason other than repetition or a spent budget counts as a normal end.
transcribe_status status_of(uint8_t reason) {
    if (reason == STOP_REPETITION) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return reason == STOP_BUDGET ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// Flash attention is a condition because build_step_graph_batched refuses to build without it.
bool batch_decodes_together(BackendKind primary, int n, bool flash_decoder) {
    return n != 1 && uses_step_graph(primary) && flash_decoder && !debug::enabled();
}

// The cache size is a power of two from 1024 up, cut to n_ctx, so batches with somewhat different
// budgets can still share a cache. A prompt of 10 with a budget of 200 gives 1024; a budget of
// 1190 needs 1200 positions, which doubles the size to 2048, and an n_ctx of 1200 cuts it back to
// 1200. The first width is 64, halved until it fits: a kv_cap of 50 gives 32.
BatchSizes batch_sizes(const DecodeLimits & limits, int t_enc_max, int n_prompt, int n_ctx) {
    const int budget =
        std::max(0, generation_budget(limits.ms_per_encoder_frame, t_enc_max, limits.min_budget, n_ctx - n_prompt));
    // 64 bits wide, so that doubling past a large n_ctx does not overflow before the cut.
    int64_t cap = 1024;
    while (cap < static_cast<int64_t>(n_prompt) + budget) cap *= 2;
    const auto kv_cap = static_cast<int>(std::min<int64_t>(cap, n_ctx));
    int width = 64;
    while (width > kv_cap && width > 1) width /= 2;
    return {budget, kv_cap, width};
}

// Two kinds of failure leave here differently: a clip's own failure becomes its status in the
// result list, while an error of a shared step returns before the first result is appended.
transcribe_status run_batch_together(transcribe_session & s, CohereKvCache & cache, const BatchFamily & f,
                                     const std::vector<int32_t> & prompt, const float * const * pcm,
                                     const int * n_samples, int n) {
    const auto streams = static_cast<size_t>(n);
    std::vector<Utterance> u(streams);
    const int64_t mel_us = compute_features(f, default_n_threads(s.n_threads >= 1 ? s.n_threads : 8), pcm, n_samples, n, u);
    int64_t encode_us = 0;
    int t_max = 0;
    if (const transcribe_status st = encode_all(s, f, u, encode_us, t_max); st != TRANSCRIBE_OK) return st;
    // With nothing encoded there are no frames to size a cache by, so the statuses alone are
    // reported and the call itself succeeds.
    if (t_max < 1) {
        for (const Utterance & x : u) s.results.push_back({.status = x.status});
        return TRANSCRIBE_OK;
    }

    const int n_prompt = static_cast<int>(prompt.size());
    const BatchSizes sizes = batch_sizes(f.limits, t_max, n_prompt, f.n_ctx);
    if (const transcribe_status st = ready_cache(s, cache, f, n, t_max, sizes.kv_cap); st != TRANSCRIBE_OK) return st;
    // Taken before the cross pass, so decode_us includes filling the cross cache.
    const int64_t t_decode = ggml_time_us();
    if (const transcribe_status st = fill_cross(s, cache, f, u, t_max); st != TRANSCRIBE_OK) return st;
    const std::vector<ggml_fp16_t> cross = cross_mask(u, t_max);
    // Makes the step graph for one mask width. It replaces the session's graph context, so tensors
    // of an earlier step graph must not be used afterwards; the keys and values survive because
    // they live in the cache's own buffer.
    const EncDecStepBuilder build = [&](int32_t width, EncDecStepIO & io) -> transcribe_status {
        if (!renew(s, 16 * kMiB)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        const CohereBatchedStepGraph g = build_step_graph_batched(s.graph_ctx.get(), f.weights, f.hp, cache, width,
                                                                  t_max, n, f.flash_decoder, f.style);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, f.name, 5, width)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // Each graph has a new cross_mask tensor, so the mask is uploaded again after every
        // allocation.
        upload(g.cross_mask, cross);
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return TRANSCRIBE_OK;
    };
    std::vector<uint8_t> active(streams);
    // A stream that was not encoded still fills a row of the graph but starts out inactive.
    for (size_t i = 0; i < streams; ++i) active[i] = u[i].ready ? 1 : 0;
    std::vector<std::vector<int32_t>> tokens(streams);
    std::vector<uint8_t> reasons;
    if (const transcribe_status st =
            run_batched_encdec_step_loop(s, s.sched, build, prompt, n_prompt, sizes.initial_width, sizes.budget,
                                         sizes.kv_cap, f.eos, n, active, tokens, nullptr, &reasons);
        st != TRANSCRIBE_OK)
        return st;
    const int64_t decode_us = ggml_time_us() - t_decode;

    // Shared times are split evenly: 900 ms of decoding over 3 active streams is reported as 300
    // ms each. The lower bound of 1 keeps the division defined.
    const int64_t share = std::max<int64_t>(1, std::count(active.begin(), active.end(), 1));
    bool truncated = false;
    for (size_t i = 0; i < streams; ++i) {
        if (!u[i].ready) {
            s.results.push_back({.status = u[i].status});
            continue;
        }
        // The session's single result serves as a work area: it is cleared, filled by publish and
        // captured before the next stream takes it over.
        s.clear_result();
        f.publish(tokens[i]);
        s.timestamp_kind = 0;
        s.has_result = true;
        const transcribe_status status = status_of(reasons[i]);
        // Repetition sets this too, not just a spent budget.
        truncated = truncated || status != TRANSCRIBE_OK;
        transcribe_session::ResultSet set = s.capture_result(status);
        set.mel_us = mel_us / share;
        set.encode_us = encode_us / share;
        set.decode_us = decode_us / share;
        s.results.push_back(std::move(set));
    }
    s.clear_result();
    s.truncated = truncated;  // as after serial runs: any row cut short
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
                "decode=%.1fms (batched)",
                f.name, n, t_max, sizes.kv_cap, n_prompt, static_cast<double>(mel_us) / 1000.0,
                static_cast<double>(encode_us) / 1000.0, n, static_cast<double>(decode_us) / 1000.0);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
