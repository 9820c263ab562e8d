/*
 * Reads the diariser's settings from GGUF metadata into one struct and refuses combinations the
 * step graph cannot run. read_hparams chains the typed reads and puts check_hparams last, because
 * its tests compare fields with one another. A rejected configuration gives TRANSCRIBE_ERR_GGUF
 * and a logged reason.
 */
#include "arch/nemotron3_diar/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::nemotron3_diar {
namespace {

constexpr const char * kName = "nemotron3_diar";

// Covers relations between settings, not tensor sizes; build_weights holds those against the file.
transcribe_status check_hparams(const Nemotron3DiarHParams & hp) {
    // The sign test comes first because a remainder by zero is undefined. attention splits d_model
    // evenly: 512 over 8 heads gives 64 per head.
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: d_model %d not divisible by n_heads %d", kName, hp.d_model, hp.n_heads);
        return TRANSCRIBE_ERR_GGUF;
    }
    // The graph has these three choices built in: stacked mel frames go through one matrix, the
    // feed-forward part uses ggml_gelu_erf, and attention rotates the full head width. Another
    // value would load but compute something else.
    if (hp.subsampling != "feature_stacking" || hp.activation != "gelu" || hp.rotary_fraction != 1.0f) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: unsupported encoder config (subsampling=%s activation=%s rotary_fraction=%g)", kName,
                hp.subsampling.c_str(), hp.activation.c_str(), static_cast<double>(hp.rotary_fraction));
        return TRANSCRIBE_ERR_GGUF;
    }
    // Zero hops would pass the products below but leave nothing to step by.
    const bool geometry_ok = hp.subsampling_factor >= 1 && hp.upsample_factor >= 1 && hp.frontend.hop_length > 0 &&
                             hp.output_hop > 0 &&
                             int64_t{hp.frame_hop} == int64_t{hp.subsampling_factor} * hp.frontend.hop_length &&
                             int64_t{hp.frame_hop} == int64_t{hp.upsample_factor} * hp.output_hop;
    // Both routes must give the same encoder frame length: hop 160 and sub 8 make frame_hop 1280,
    // and an upsample factor of 8 then needs output_hop 160. The products are taken in 64 bits so
    // that large values from a file cannot wrap round to a match.
    if (!geometry_ok) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: inconsistent frame geometry (hop=%d sub=%d frame_hop=%d output_hop=%d upsample=%d)", kName,
                hp.frontend.hop_length, hp.subsampling_factor, hp.frame_hop, hp.output_hop, hp.upsample_factor);
        return TRANSCRIBE_ERR_GGUF;
    }
    // The step stacks num_mels values per mel frame into rows of feat_in.
    if (hp.feat_in != hp.frontend.num_mels) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: feat_in %d differs from num_mels %d", kName, hp.feat_in,
                hp.frontend.num_mels);
        return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Fills hp in place, so its contents are fit for use only when the result is TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * ctx, Nemotron3DiarHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Every key is required, also those the encoder never consults.
    return KvReader(ctx, kName, KvReader::Texts::plain)
        .u32("stt.nemotron3_diar.max_speakers", hp.max_speakers)
        .u32("stt.nemotron3_diar.frame_hop", hp.frame_hop)
        .u32("stt.nemotron3_diar.output_hop", hp.output_hop)
        .u32("stt.nemotron3_diar.upsample_factor", hp.upsample_factor)
        .u32("stt.nemotron3_diar.encoder.n_layers", hp.n_layers)
        .u32("stt.nemotron3_diar.encoder.d_model", hp.d_model)
        .u32("stt.nemotron3_diar.encoder.n_heads", hp.n_heads)
        .u32("stt.nemotron3_diar.encoder.d_ff", hp.d_ff)
        .u32("stt.nemotron3_diar.encoder.feat_in", hp.feat_in)
        .u32("stt.nemotron3_diar.encoder.subsampling_factor", hp.subsampling_factor)
        .str("stt.nemotron3_diar.encoder.subsampling", hp.subsampling)
        .f32("stt.nemotron3_diar.encoder.rope_base", hp.rope_base)
        .f32("stt.nemotron3_diar.encoder.rotary_fraction", hp.rotary_fraction)
        .f32("stt.nemotron3_diar.encoder.layer_norm_eps", hp.layer_norm_eps)
        .str("stt.nemotron3_diar.encoder.activation", hp.activation)
        .u32("stt.nemotron3_diar.head.d_model", hp.head_d_model)
        .u32("stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk", hp.spkcache_sil_frames_per_spk)
        .f32("stt.nemotron3_diar.aosc.pred_score_threshold", hp.pred_score_threshold)
        .f32("stt.nemotron3_diar.aosc.scores_boost_latest", hp.scores_boost_latest)
        .f32("stt.nemotron3_diar.aosc.sil_threshold", hp.sil_threshold)
        .f32("stt.nemotron3_diar.aosc.strong_boost_rate", hp.strong_boost_rate)
        .f32("stt.nemotron3_diar.aosc.weak_boost_rate", hp.weak_boost_rate)
        .f32("stt.nemotron3_diar.aosc.min_pos_scores_rate", hp.min_pos_scores_rate)
        .u32("stt.nemotron3_diar.aosc.max_index", hp.max_index)
        .u32("stt.nemotron3_diar.stream.spkcache_len", hp.spkcache_len)
        .u32("stt.nemotron3_diar.stream.fifo_len", hp.fifo_len)
        .u32("stt.nemotron3_diar.stream.chunk_len", hp.chunk_len)
        .u32("stt.nemotron3_diar.stream.chunk_right_context", hp.chunk_right_context)
        .u32("stt.nemotron3_diar.stream.spkcache_update_period", hp.spkcache_update_period)
        .frontend(hp.frontend)
        .then([&] { return check_hparams(hp); })
        .status();
}

}  // namespace transcribe::nemotron3_diar
