/*
 * Handles a batch in two phases. Utterances first go through the encoder and adapter one by one,
 * leaving host-side frames in a BatchFrames record together with per-utterance lengths and valid
 * marks; a single batched decode then runs over that record. A utterance that cannot be encoded
 * keeps its own status and does not stop its neighbours, while an abort or a failed decode ends
 * the whole batch. The session's cache and compute context are shared by both phases, so the steps
 * run strictly one after another.
 */
#include "arch/moonshine_streaming/batch.h"

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/moonshine/batch.h"

#include <algorithm>

namespace transcribe::moonshine_streaming {
namespace {

// The cache rows of a batch: longer utterances are not what batches are for.
constexpr int32_t kBatchCap = 2048;

// The first self-mask width: the largest of 64, 32 ... 2 within the cap (the cap itself below 2).
int32_t first_window(int32_t cap) {
    if (cap < 2) return cap;
    // Halving from 64 keeps the width a power of two: a cap of 2048 gives 64, a cap of 50 gives
    // 32.
    int32_t k = 64;
    while (k > cap) k /= 2;
    return k;
}

// Utterance i padded, encoded and adapted into in.frames[i]; its status.
transcribe_status encode_one(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int i,
                             const float * samples, int n, moonshine::BatchFrames & in) {
    const MoonshineStreamingHParams & hp = m.hparams;
    // build_encoder_graph accepts only whole raw frames, so the padding comes before anything is
    // measured.
    const std::vector<float> pcm = right_pad_pcm(samples, n, hp.frame_len);
    const int32_t t_expected = encoder_t_enc(hp, static_cast<int64_t>(pcm.size()));
    // Checked from the sample count alone, so an overlong utterance is turned away before any
    // encoder work is spent on it.
    if (t_expected > hp.max_position_embeddings)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the "
                         "model's %d-frame limit. See transcribe_capabilities.max_audio_ms.",
                         i, t_expected, hp.max_position_embeddings);
    std::vector<float> encoded;
    int32_t t = 0;
    if (const transcribe_status st = encode_pcm_to_host(s, m, pcm.data(), static_cast<int>(pcm.size()), false, encoded, t);
        st != TRANSCRIBE_OK)
        return st;
    if (t <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto at = static_cast<size_t>(i);
    if (const transcribe_status st = apply_adapter_window(s, m, encoded.data(), t, 0, false, in.frames[at]);
        st != TRANSCRIBE_OK)
        return st;
    // Set only once both passes have succeeded; the caller reads it for the longest utterance only
    // when the status is OK.
    in.n_frames[at] = t;
    return TRANSCRIBE_OK;
}

}  // namespace

bool batch_runs_serially(const MoonshineStreamingModel & m, int count) {
    return count == 1 || !uses_step_graph(m.plan.primary_kind) || debug::enabled();
}

transcribe_status run_batch_together(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                     const float * const * samples, const int * n, int count) {
    const MoonshineStreamingHParams & hp = m.hparams;
    const auto streams = static_cast<size_t>(count);
    moonshine::BatchFrames in;
    in.frames.resize(streams);
    in.n_frames.assign(streams, 0);
    in.valid.assign(streams, 0);
    // Starting from the invalid-argument status lets the loop skip null or empty utterances with a
    // plain continue: their result already says why.
    std::vector<transcribe_status> statuses(streams, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    s.results.clear();  // an abort leaves no sets, not the last batch's
    const int64_t t0 = ggml_time_us();
    for (size_t i = 0; i < streams; ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || n[i] <= 0) continue;
        statuses[i] = encode_one(s, m, static_cast<int>(i), samples[i], n[i], in);
        // An abort concerns the whole batch, so it leaves the loop; other errors stay in this
        // utterance's slot.
        if (statuses[i] == TRANSCRIBE_ERR_ABORTED) return TRANSCRIBE_ERR_ABORTED;
        if (statuses[i] != TRANSCRIBE_OK) continue;
        in.valid[i] = 1;
        // Only utterances that reached this point count: lengths 40, failed, 65 give 65.
        in.t_max = std::max(in.t_max, in.n_frames[i]);
    }
    const int64_t encode_us = ggml_time_us() - t0;
    // With no frames at all there is nothing to decode, so each utterance gets a set holding just
    // its status.
    if (in.t_max < 1) {
        for (const transcribe_status status : statuses) s.results.push_back({.status = status});
        return TRANSCRIBE_OK;
    }

    const int32_t cap = std::min(hp.max_position_embeddings, kBatchCap);
    const int32_t window = first_window(cap);
    // The callback captures s and m by reference, so the decoder is usable only while this call's
    // arguments live.
    const moonshine::BatchDecoder decoder{s, s.kv, m.plan.primary, cache_type(s), [&](size_t bytes, const char * oom) {
                                              return ensure_compute_ctx(s, m, bytes, oom);
                                          }};
    moonshine::BatchOutcome out;
    if (const transcribe_status st = moonshine::decode_batch_together(decoder, decoder_view(m), {cap, window, cap},
                                                                      hp.decoder_start_token_id, hp.eos_token_id, in, out);
        st != TRANSCRIBE_OK)
        return st;
    s.cross_frames = in.t_max;
    // Stopping on repetition marks the session truncated without a warning; running out of
    // positions, below, also logs how many utterances it hit.
    if (std::any_of(out.reasons.begin(), out.reasons.end(), [](uint8_t r) { return r == STOP_REPETITION; }))
        s.truncated = true;
    const auto unfinished = static_cast<int>(std::count(out.reasons.begin(), out.reasons.end(), STOP_BUDGET));
    if (unfinished > 0) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                unfinished, count, cap);
    }
    // Takes the statuses too, so utterances that never reached the decoder are still reported.
    moonshine::push_batch_results(s, in, out, statuses, encode_us,
                                  [&](const std::vector<int32_t> & ids) { set_result(s, m.tokenizer_, ids); });
    if (env::str("TRANSCRIBE_PERF_DEBUG") != nullptr)
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                count, in.t_max, window, cap, static_cast<double>(encode_us) / 1000.0,
                static_cast<int>(std::count(in.valid.begin(), in.valid.end(), 1)),
                static_cast<double>(out.decode_us) / 1000.0);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
