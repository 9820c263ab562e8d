/*
 * Builds the Granite decoder's prefill and step graphs by mapping its weights and hyper-parameters
 * onto the shared causal_lm builders. Both graphs take their settings from decoder_params, so a
 * token is computed with the same scales whether it arrives in the prompt or in a later step. Each
 * builder first checks its arguments against the key-value cache, which must already be allocated,
 * and answers a refusal with a logged reason and an empty graph.
 */
#include "arch/granite_speech/decoder.h"

#include "base/dump.h"
#include "base/log.h"

namespace transcribe::granite {

causal_lm::BlockParams decoder_params(const GraniteHParams & hp) {
    causal_lm::BlockParams p = causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings,
                                                       hp.dec_rms_norm_eps, hp.dec_rope_theta);
    p.attn_scale = hp.attention_multiplier;
    p.branch_scale = hp.residual_multiplier;
    p.embed_scale = hp.embedding_multiplier;
    // The file's value is a divisor and the graph wants a factor: 8 becomes 0.125. Zero or a
    // negative value leaves the logits unscaled instead of dividing by it.
    p.logits_scale = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
    return p;
}

causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t_prompt, int32_t n_audio,
                                            int32_t prefix, int32_t suffix, bool flash, bool last_only) {
    // A prompt without audio is refused as well, because this graph always splices an audio span
    // in.
    if (ctx == nullptr || t_prompt <= 0 || n_audio <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", t_prompt, n_audio);
        return {};
    }
    // The three parts must cover the prompt exactly, as in 10 + 3 + 5 = 18; otherwise the audio
    // would land on the wrong tokens. The leading 64-bit operand keeps the whole sum from
    // overflowing.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix,
                n_audio, suffix, t_prompt);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: kv_cache not initialized");
        return {};
    }
    // Each prompt token takes one cache position, so a prompt of exactly n_ctx tokens still passes
    // here but leaves no position for a generated one.
    if (t_prompt > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
        return {};
    }
    causal_lm::PrefillShape shape;
    shape.tokens = t_prompt;
    shape.injection = causal_lm::Injection::splice;
    shape.audio = n_audio;
    shape.prefix = prefix;
    shape.suffix = suffix;
    shape.flash = flash;
    shape.last_only = last_only;
    causal_lm::PrefillGraph g =
        causal_lm::build_prefill(ctx, w.decoder, decoder_params(hp), cache, shape, debug::enabled(), "granite");
    // The pointer is tested because a graph that was not built has no audio input to name.
    if (g.audio != nullptr) ggml_set_name(g.audio, "dec.audio_features");
    return g;
}

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash) {
    if (ctx == nullptr || n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: kv_cache not initialized");
        return {};
    }
    // n_kv is the number of cache positions a step can attend to; a window equal to the whole
    // cache is allowed, a larger one would reach past its end.
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return {};
    }
    return causal_lm::build_step(ctx, w.decoder, decoder_params(hp), cache, n_kv, flash, false, "granite");
}

}  // namespace transcribe::granite
