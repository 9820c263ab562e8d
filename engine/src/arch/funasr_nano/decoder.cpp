/*
 * Builds the two graphs that run the language model over one cache: each function first checks its
 * sizes against the cache, then hands the weights and block parameters to the shared causal_lm
 * builder.
 */
#include "arch/funasr_nano/decoder.h"

#include "base/dump.h"

namespace transcribe::funasr_nano {

namespace {
constexpr const char * kName = "funasr_nano";
}  // namespace

causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const FunAsrNanoWeights & w,
                                            const FunAsrNanoHParams & hp, const causal_lm::KvCache & cache,
                                            const causal_lm::PrefillShape & shape) {
    // The check comes before build_prefill, so a prompt that does not fit yields an empty record
    // rather than a half-built graph.
    if (!causal_lm::prefill_fits(ctx, cache, shape, kName, "T_audio")) return {};
    return causal_lm::build_prefill(ctx, w.decoder, decoder_params(hp), cache, shape, debug::enabled(), kName);
}

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash) {
    if (!causal_lm::step_fits(ctx, cache, n_kv, kName)) return {};
    return causal_lm::build_step(ctx, w.decoder, decoder_params(hp), cache, n_kv, flash, false, kName);
}

}  // namespace transcribe::funasr_nano
