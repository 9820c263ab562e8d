#include "arch/nemotron3_diar/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <variant>

namespace transcribe::nemotron3_diar {
namespace {

constexpr const char * kName = "nemotron3_diar";

struct Key {
    const char * name;
    std::variant<int32_t *, float *, std::string *> field;
};

transcribe_status read_key(const gguf_context * ctx, const Key & key) {
    KvResult result = KV_ABSENT;
    if (auto * const * i = std::get_if<int32_t *>(&key.field)) {
        uint32_t v = 0;
        result = read_uint32_kv(ctx, key.name, v);
        if (result == KV_READ) **i = static_cast<int32_t>(v);
    } else if (auto * const * f = std::get_if<float *>(&key.field)) {
        result = read_float32_kv(ctx, key.name, **f);
    } else {
        result = read_string_kv(ctx, key.name, *std::get<std::string *>(key.field));
    }
    if (result == KV_READ) return TRANSCRIBE_OK;
    if (result == KV_ABSENT) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing KV %s", kName, key.name);
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has the wrong type", kName, key.name);
    }
    return TRANSCRIBE_ERR_GGUF;
}

transcribe_status check_hparams(const Nemotron3DiarHParams & hp) {
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: d_model %d not divisible by n_heads %d", kName, hp.d_model, hp.n_heads);
        return TRANSCRIBE_ERR_GGUF;
    }
    if (hp.subsampling != "feature_stacking" || hp.activation != "gelu" || hp.rotary_fraction != 1.0f) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: unsupported encoder config (subsampling=%s activation=%s rotary_fraction=%g)", kName,
                hp.subsampling.c_str(), hp.activation.c_str(), static_cast<double>(hp.rotary_fraction));
        return TRANSCRIBE_ERR_GGUF;
    }
    // Zero hops would pass the products below but leave nothing to step by.
    const bool geometry_ok = hp.subsampling_factor >= 1 && hp.upsample_factor >= 1 && hp.hop_length > 0 &&
                             hp.output_hop > 0 &&
                             int64_t{hp.frame_hop} == int64_t{hp.subsampling_factor} * hp.hop_length &&
                             int64_t{hp.frame_hop} == int64_t{hp.upsample_factor} * hp.output_hop;
    if (!geometry_ok) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: inconsistent frame geometry (hop=%d sub=%d frame_hop=%d output_hop=%d upsample=%d)", kName,
                hp.hop_length, hp.subsampling_factor, hp.frame_hop, hp.output_hop, hp.upsample_factor);
        return TRANSCRIBE_ERR_GGUF;
    }
    // The step stacks num_mels values per mel frame into rows of feat_in.
    if (hp.feat_in != hp.num_mels) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: feat_in %d differs from num_mels %d", kName, hp.feat_in, hp.num_mels);
        return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context * ctx, Nemotron3DiarHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const Key keys[] = {
        {"stt.nemotron3_diar.max_speakers", &hp.max_speakers},
        {"stt.nemotron3_diar.frame_hop", &hp.frame_hop},
        {"stt.nemotron3_diar.output_hop", &hp.output_hop},
        {"stt.nemotron3_diar.upsample_factor", &hp.upsample_factor},
        {"stt.nemotron3_diar.encoder.n_layers", &hp.n_layers},
        {"stt.nemotron3_diar.encoder.d_model", &hp.d_model},
        {"stt.nemotron3_diar.encoder.n_heads", &hp.n_heads},
        {"stt.nemotron3_diar.encoder.d_ff", &hp.d_ff},
        {"stt.nemotron3_diar.encoder.feat_in", &hp.feat_in},
        {"stt.nemotron3_diar.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.nemotron3_diar.encoder.subsampling", &hp.subsampling},
        {"stt.nemotron3_diar.encoder.rope_base", &hp.rope_base},
        {"stt.nemotron3_diar.encoder.rotary_fraction", &hp.rotary_fraction},
        {"stt.nemotron3_diar.encoder.layer_norm_eps", &hp.layer_norm_eps},
        {"stt.nemotron3_diar.encoder.activation", &hp.activation},
        {"stt.nemotron3_diar.head.d_model", &hp.head_d_model},
        {"stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk", &hp.spkcache_sil_frames_per_spk},
        {"stt.nemotron3_diar.aosc.pred_score_threshold", &hp.pred_score_threshold},
        {"stt.nemotron3_diar.aosc.scores_boost_latest", &hp.scores_boost_latest},
        {"stt.nemotron3_diar.aosc.sil_threshold", &hp.sil_threshold},
        {"stt.nemotron3_diar.aosc.strong_boost_rate", &hp.strong_boost_rate},
        {"stt.nemotron3_diar.aosc.weak_boost_rate", &hp.weak_boost_rate},
        {"stt.nemotron3_diar.aosc.min_pos_scores_rate", &hp.min_pos_scores_rate},
        {"stt.nemotron3_diar.aosc.max_index", &hp.max_index},
        {"stt.nemotron3_diar.stream.spkcache_len", &hp.spkcache_len},
        {"stt.nemotron3_diar.stream.fifo_len", &hp.fifo_len},
        {"stt.nemotron3_diar.stream.chunk_len", &hp.chunk_len},
        {"stt.nemotron3_diar.stream.chunk_right_context", &hp.chunk_right_context},
        {"stt.nemotron3_diar.stream.spkcache_update_period", &hp.spkcache_update_period},
        {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.frontend.window", &hp.window},
        {"stt.frontend.normalize", &hp.normalize},
        {"stt.frontend.dither", &hp.dither},
        {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
    };
    for (const Key & key : keys) {
        if (const transcribe_status s = read_key(ctx, key); s != TRANSCRIBE_OK) return s;
    }
    return check_hparams(hp);
}

}  // namespace transcribe::nemotron3_diar
