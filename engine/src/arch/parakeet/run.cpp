/*
 * Drives an offline recognition from samples to result. The entry slot checks its arguments,
 * clears the old result and picks a path: multitalker, long-form, or one pass over the whole clip.
 * That pass chooses the attention settings by clip length, computes mel features, encodes them and
 * hands the encoder frames to the head's decoder, whose raw tokens become the result. Features,
 * encoder output and raw tokens live in the session, so each stage reads what the one before it
 * left there.
 */
#include "arch/parakeet/run.h"

#include "arch/parakeet/encode.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/vocabulary.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/clip_length.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace transcribe::parakeet {
namespace {

constexpr double kFullAttentionSeconds = 120.0;
constexpr const char * kLimitVariable = "TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S";

void dump_frames(const char * name, const float * values, int frames, int width, const char * stage) {
    const int64_t shape[2] = {frames, width};
    debug::dump_host_f32(name, values, int64_t{frames} * width, shape, 2, stage);
}

// Reads the graph's output before the prompt layer, for a dump.
std::vector<float> read_unprompted(const Encoded & out) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(out.final_out)));
    ggml_backend_tensor_get(out.final_out, values.data(), 0, values.size() * sizeof(float));
    return values;
}

// A speaker's log-mel features: frames outside its activity become 0, exact
// zeros the silent value.
void mask_features(std::vector<float> & features, int mels, int frames, int32_t factor, const MultitalkerPass & pass) {
    // Activity is given per encoder frame, so mel frame j looks up entry j / sub: with factor 8,
    // mel frames 0 to 7 share entry 0. Frames past the end of the activity list count as inactive.
    const int sub = factor > 0 ? factor : 8;
    for (int r = 0; r < mels; ++r)
        for (int j = 0; j < frames; ++j) {
            float & v = features[static_cast<size_t>(r) * frames + static_cast<size_t>(j)];
            const size_t b = static_cast<size_t>(j / sub);
            const bool active = b < pass.activity.size() && pass.activity[b] > pass.threshold;
            // The zero test looks at the value before masking, so a frame silenced here holds 0
            // and not the silent value.
            v = v == 0.0f ? pass.silent_value : (active ? v : 0.0f);
        }
}

// The kept frames within the encoder frames of F mel frames.
std::vector<int32_t> supervised_frames(const ParakeetHParams & hp, int F, const std::vector<int32_t> & kept) {
    // Three halvings follow the 8x subsampling, and the two styles round differently. For F = 100
    // the chunked style goes 51, 26, 13 and keeps ids 0 to 13; the other goes 49, 24, 12 and keeps
    // ids 0 to 12. The bound is inclusive because q / 2 is the last frame's index, not a count.
    int q = 0;
    if (hp.att_context_style == ATT_CHUNKED_LIMITED) {
        q = F / 2 + 1;
        q = q / 2 + 1;
    } else {
        q = (F - 1) / 2;
        q = q / 2;
    }
    std::vector<int32_t> out;
    for (int32_t frame : kept)
        if (frame >= 0 && frame <= q / 2) out.push_back(frame);
    return out;
}

}  // namespace

double full_attention_limit_seconds() {
    const char * text = env::str(kLimitVariable);
    if (text == nullptr) return kFullAttentionSeconds;
    char * end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The whole string must be a number: "90s" fails on the trailing letter, an empty string on
    // end == text, and "inf" or "nan" on the finite test. Zero is accepted and leaves the floor
    // below in charge.
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0.0) {
        log_msg(TRANSCRIBE_LOG_WARN, "parakeet: ignoring %s=\"%s\" (want seconds >= 0); using %.0f s", kLimitVariable, text,
                kFullAttentionSeconds);
        return kFullAttentionSeconds;
    }
    return seconds + 0.0;  // -0 is 0
}

int64_t full_attention_limit_samples(const ParakeetHParams & hp, double seconds) {
    // The limit never drops below the span of kFallbackContext encoder frames, since a clip that
    // short fits inside the local attention window anyway. With factor 8 and hop 160 each of those
    // frames is 1280 samples, while 120 s at 16000 Hz is 1920000.
    const double floor_samples = static_cast<double>(kFallbackContext) * hp.subsampling_factor * hp.frontend.hop_length;
    return static_cast<int64_t>(std::floor(std::max(seconds * hp.frontend.sample_rate, floor_samples)));
}

transcribe_status decode_and_populate(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params,
                                      const float * enc, int T, int d, int batch_index, const char * dump_name,
                                      int64_t end_ms) {
    const bool named = dump_name != nullptr && dump_name[0] != '\0';
    if (debug::enabled()) {
        std::string name = named ? dump_name : "dec.enc_out";
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        dump_frames(name.c_str(), enc, T, d, named ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s.raw_tokens.clear();
    const int64_t t0 = ggml_time_us();
    transcribe_status st = TRANSCRIBE_OK;
    // Only the two transducer heads receive the vocabulary boost. Any head kind other than those
    // two is decoded as CTC.
    switch (m.hparams.head_kind) {
        case HEAD_TDT:
            st = decode_tdt_greedy(m.host, enc, T, d, s.n_threads, s.raw_tokens, vocabulary_boost(s, m, params));
            break;
        case HEAD_RNNT:
            st = decode_rnnt_greedy(m.host, enc, T, d, s.n_threads, s.raw_tokens, vocabulary_boost(s, m, params));
            break;
        default: st = decode_ctc_greedy(m.host, enc, T, d, s.n_threads, s.raw_tokens); break;
    }
    if (st != TRANSCRIBE_OK) return st;
    // Set only after a successful decode, and it leaves out the time spent building the result.
    s.decode_us = ggml_time_us() - t0;
    return build_result_from_raw_tokens(s, m, params, end_ms);
}

transcribe_status run_one_shot_inner(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                                     const transcribe_run_params & params, const MultitalkerPass * pass) {
    const ParakeetHParams * hp = &m.hparams;
    if (m.offline_hparams) {
        const double limit = full_attention_limit_seconds();
        // The limit itself still runs with full attention; one sample more switches. Only the
        // hyper-parameters change, as both settings run on the same model object, so everything
        // below must read hp and not m.hparams.
        if (n > full_attention_limit_samples(m.hparams, limit)) {
            hp = &*m.offline_hparams;
            log_msg(TRANSCRIBE_LOG_INFO,
                    "parakeet: %.1f s is past the %.0f s full-attention limit; offline encoder uses local attention [%d, %d]",
                    static_cast<double>(n) / hp->frontend.sample_rate, limit, kFallbackContext, kFallbackContext);
        }
    }
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    if (!m.mel) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet run: model has no MelFrontend (load skipped?)");

    const int64_t t0 = ggml_time_us();
    int mels = 0, frames = 0;
    if (const transcribe_status st = m.mel->compute(samples, static_cast<size_t>(n), s.features, mels, frames, 0, 0);
        st != TRANSCRIBE_OK)
        return log_error(st, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    s.mel_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {mels, frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder.mel");
    }
    // This has to come before masking and encoding: features are stored mel by mel, so the frame
    // count is also the row stride, and a stale count would shift every row after the first.
    if (!hp->length_masking) frames = m.mel->drop_nemo_padding_frame(s.features, frames, static_cast<size_t>(n));
    // A pass conditions the encoder in one of two ways: by masking the features here, or through
    // speaker kernels, which get the pass and its kept frames in the job below.
    if (pass != nullptr && !pass->speaker_kernels) mask_features(s.features, mels, frames, hp->subsampling_factor, *pass);

    EncodeJob job;
    job.hp = hp;
    job.frames = frames;
    // The job is shaped for batches, so a single clip passes lists of one.
    job.mel_frames = {frames};
    job.samples = {n};
    job.masks = hp->length_masking;
    job.language = params.language;
    if (pass != nullptr && pass->speaker_kernels) {
        job.pass = pass;
        job.kept = supervised_frames(*hp, frames, pass->kept);
    }
    Encoded out;
    if (const transcribe_status st = encode_features(s, m, job, out); st != TRANSCRIBE_OK) return st;

    // With length masking only the valid frames are decoded, and the padded tail is left out.
    const int frames_out = hp->length_masking ? out.valid[0] : out.frames;
    if (debug::enabled() && out.final_out != nullptr) {
        if (hp->length_masking) {
            dump_frames("enc.final", s.encoder_output.data(), frames_out, out.width, "encoder.final");
        } else if (out.prompted) {
            dump_frames("dec.enc_out", read_unprompted(out).data(), out.frames, out.width, "decoder.enc_out");
        }
    }
    return decode_and_populate(s, m, params, s.encoder_output.data(), frames_out, out.width, -1,
                               hp->prompts ? "dec.enc_out_prompted" : nullptr, clip_ms(n, hp->frontend.sample_rate));
}

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const ParakeetModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Cleared before a path is chosen, so a run that fails later does not leave the previous text
    // behind, and the result builder can append.
    s->clear_result();
    transcribe_run_params defaults;
    transcribe_run_params_init(&defaults);
    // Multitalker wins over long-form. A diarize request on a model without a diarizer falls
    // through to the ordinary paths.
    if (params != nullptr && params->diarize == 2 && m->diarizer) return run_multitalker(*s, *m, samples, n, *params);
    // A clip that fits one segment takes the single pass even when the model has a voice-activity
    // head.
    if (m->hparams.has_vad && !longform::fits_one_segment(n, longform_params(m->hparams)))
        return run_longform(*s, *m, samples, n, params);
    return run_one_shot_inner(*s, *m, samples, n, params != nullptr ? *params : defaults);
}

}  // namespace transcribe::parakeet
