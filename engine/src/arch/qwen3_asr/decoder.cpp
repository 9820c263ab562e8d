#include "arch/qwen3_asr/decoder.h"

#include "base/dump.h"
#include "base/log.h"

namespace transcribe::qwen3_asr {

causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t, int32_t t_enc,
                                            int32_t prefix, int32_t suffix, const PrefillOptions & options) {
    if (ctx == nullptr || t <= 0 || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", t, t_enc);
        return {};
    }
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + t_enc + suffix != t) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix, t_enc, suffix, t);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return {};
    }
    if (t > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t, cache.n_ctx);
        return {};
    }
    causal_lm::PrefillShape shape;
    shape.tokens = t;
    shape.injection = causal_lm::Injection::splice;
    shape.audio = t_enc;
    shape.prefix = prefix;
    shape.suffix = suffix;
    shape.flash = options.flash;
    shape.last_only = options.last_only;
    return causal_lm::build_prefill(ctx, w.decoder, decoder_params(hp), cache, shape, debug::enabled(), "qwen3_asr");
}

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash) {
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
        return {};
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return {};
    }
    return causal_lm::build_step(ctx, w.decoder, decoder_params(hp), cache, n_kv, flash, false, "qwen3_asr");
}

}  // namespace transcribe::qwen3_asr
