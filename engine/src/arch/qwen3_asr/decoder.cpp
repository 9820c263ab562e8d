/*
 * Both functions test the request against the context and the cache before handing this model's
 * weights and hyperparameters to the shared causal_lm builders, and return an empty record when
 * the test fails.
 */
#include "arch/qwen3_asr/decoder.h"

#include "base/dump.h"

namespace transcribe::qwen3_asr {

causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t, int32_t t_enc,
                                            int32_t prefix, int32_t suffix, const PrefillOptions & options) {
    // t counts the whole prompt, audio included: 9 prefix tokens, 33 audio vectors and 5 suffix
    // tokens make 47.
    causal_lm::PrefillShape shape;
    shape.tokens = t;
    shape.injection = causal_lm::Injection::splice;
    shape.audio = t_enc;
    shape.prefix = prefix;
    shape.suffix = suffix;
    shape.flash = options.flash;
    shape.last_only = options.last_only;
    if (!causal_lm::prefill_fits(ctx, cache, shape, "qwen3_asr", "T_enc")) return {};
    return causal_lm::build_prefill(ctx, w.decoder, decoder_params(hp), cache, shape, debug::enabled(), "qwen3_asr");
}

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash) {
    // Apart from the log, the empty record is the caller's only sign of failure.
    if (!causal_lm::step_fits(ctx, cache, n_kv, "qwen3_asr")) return {};
    return causal_lm::build_step(ctx, w.decoder, decoder_params(hp), cache, n_kv, flash, false, "qwen3_asr");
}

}  // namespace transcribe::qwen3_asr
