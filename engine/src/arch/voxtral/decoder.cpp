/*
 * Checks the arguments of three decoder graphs and hands the accepted ones to the shared causal_lm
 * builders, together with the decoder weights and the block parameters from decoder_params. No
 * inference runs here: the result describes a graph built in the caller's ggml context. A refused
 * argument gives an empty record and a logged reason, so a caller has to test the record before
 * using it.
 */
#include "arch/voxtral/decoder.h"

#include "base/dump.h"
#include "base/log.h"

namespace transcribe::voxtral {

causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t, int32_t n_audio,
                                            int32_t prefix, int32_t suffix, bool use_flash, bool last_row_only) {
    if (ctx == nullptr || t <= 0 || n_audio <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", t, n_audio);
        return {};
    }
    // The sum is taken in 64 bits, so large counts cannot wrap around to a matching t. A prefix of
    // 3, 375 audio positions and a suffix of 5 are accepted with t = 383 and refused with any
    // other t.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix,
                n_audio, suffix, t);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return {};
    }
    if (t > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t, cache.n_ctx);
        return {};
    }
    causal_lm::PrefillShape shape;
    shape.tokens = t;
    shape.injection = causal_lm::Injection::splice;
    shape.audio = n_audio;
    shape.prefix = prefix;
    shape.suffix = suffix;
    shape.flash = use_flash;
    shape.last_only = last_row_only;
    return causal_lm::build_prefill(ctx, w.decoder, decoder_params(hp), cache, shape, debug::enabled(), "voxtral");
}

causal_lm::ChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const VoxtralWeights & w,
                                                const VoxtralHParams & hp, const causal_lm::KvCache & cache,
                                                int32_t t_chunk, int32_t max_n_kv, int32_t before, int32_t audio,
                                                int32_t after, bool use_flash, bool is_last) {
    // The chunk's own positions take up cache rows too, so max_n_kv cannot be smaller than
    // t_chunk.
    if (ctx == nullptr || t_chunk <= 0 || max_n_kv < t_chunk) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
        return {};
    }
    // audio may be zero here, unlike n_audio in the one-shot prefill, because a chunk of a long
    // prompt can fall wholly inside the text.
    if (before < 0 || audio < 0 || after < 0 || int64_t{before} + audio + after != t_chunk) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", before, audio, after,
                t_chunk);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return {};
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return {};
    }
    // The values go in by position. before, audio and after share one type, so swapping two of
    // them would still compile and would splice the audio at the wrong place.
    causal_lm::ChunkShape shape{t_chunk, max_n_kv, is_last, causal_lm::Injection::splice, before, audio, after};
    return causal_lm::build_prefill_chunk(ctx, w.decoder, decoder_params(hp), cache, shape, use_flash,
                                          debug::enabled(), "voxtral");
}

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t max_n_kv, bool use_flash) {
    if (ctx == nullptr || max_n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
        return {};
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: kv_cache not initialized");
        return {};
    }
    // max_n_kv may equal n_ctx, which is the whole cache; a larger value would reach past its
    // rows.
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return {};
    }
    return causal_lm::build_step(ctx, w.decoder, decoder_params(hp), cache, max_n_kv, use_flash, debug::enabled(),
                                 "voxtral");
}

}  // namespace transcribe::voxtral
