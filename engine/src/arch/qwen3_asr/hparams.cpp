/*
 * Fills a QwenAsrHParams from the metadata of a model file and refuses values that the encoder and
 * decoder graphs are not built for. One reader is chained through the model keys and then the
 * front-end keys, and its result leads into two checks. The first proves that sizes are positive
 * and that modes are supported, and the second compares values that later size or index buffers.
 * Each refusal logs its reason and returns an error status, so loading can stop before tensors are
 * bound. The decoder settings are also repackaged here for the shared language-model code.
 */
#include "arch/qwen3_asr/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <utility>

namespace transcribe::qwen3_asr {
namespace {

constexpr const char * kName = "qwen3_asr";

// The order of the tests matters: sizes are proved to be at least 1 before they serve as divisors
// in the remainder tests. dec_vocab_size is not tested here but in check_bounds.
transcribe_status check(const QwenAsrHParams & hp) {
    // The fields are signed, so this catches negative values as well as zeros. A zero enc_n_heads
    // would otherwise reach the remainder below as a division by zero.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: encoder hparams must be positive");
    // Attention splits the d_model channels evenly over the heads. With 16 heads a width of 1024
    // gives 64 channels each, while 1000 leaves a remainder of 8 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)",
                         hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: decoder hparams must be positive");
    // Each key/value head serves a whole group of query heads: 16 query heads over 8 key/value
    // heads make groups of 2, while 12 over 8 leave 4 and are refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)",
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    // Both names stand for the same function, x * sigmoid(x), so either spelling is accepted. The
    // comparison is exact, so other letter cases are refused.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                         hp.dec_hidden_act.c_str());
    if (hp.enc_activation != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                         hp.enc_activation.c_str());
    if (hp.frontend.mel.type != "mel")
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: unsupported frontend type \"%s\"",
                         hp.frontend.mel.type.c_str());
    // With tied embeddings the token embedding matrix also produces the output scores.
    // QwenAsrWeights has no field for a separate head, so a file that needs one cannot be run.
    if (!hp.dec_tie_word_embeddings)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this "
                                              "port (graph assumes tied lm_head)");
    // Audio and text positions are all plain sequence indices, so the
    // sectioned rotary embedding is an ordinary one over the whole head.
    const int32_t sections = hp.dec_rope_mrope_section_t + hp.dec_rope_mrope_section_h + hp.dec_rope_mrope_section_w;
    // Rotary embedding turns channels in pairs, so a head of 128 channels has 64 frequencies.
    // Sections of 24, 20 and 20 add up to 64 and cover them all; 16, 20 and 20 give 56 and are
    // refused.
    if (sections != hp.dec_head_dim / 2)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no "
                         "longer valid",
                         sections, hp.dec_head_dim / 2);
    if (!hp.dec_rope_mrope_interleaved)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the "
                                              "decoder graph assumes the interleaved MRoPE layout");
    // Audio vectors take the place of token embeddings in the prompt, so one encoder output must
    // be exactly as wide as one decoder input.
    if (hp.enc_output_dim != hp.dec_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                         hp.enc_output_dim, hp.dec_hidden);
    return TRANSCRIBE_OK;
}

// The encoder packs front-end rows by its own count, and the prompt looks
// these ids up in the embedding: either mismatch would read past a buffer.
transcribe_status check_bounds(const QwenAsrHParams & hp) {
    // encode passes enc_num_mel_bins to pack_mel_chunks, but the feature buffer is filled by the
    // front end. With 80 front-end rows and 128 encoder bins it would expect 128 values per frame
    // where only 80 exist.
    if (hp.frontend.mel.num_mels != hp.enc_num_mel_bins)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: stt.frontend.num_mels (%d) != encoder.num_mel_bins (%d)",
                         hp.frontend.mel.num_mels, hp.enc_num_mel_bins);
    // The key name travels with each value so that the log can say which id was refused.
    const std::pair<const char *, int32_t> ids[] = {
        {"audio_token_id", hp.audio_token_id},
        {"audio_start_token_id", hp.audio_start_token_id},
        {"audio_end_token_id", hp.audio_end_token_id},
    };
    for (const auto & [key, id] : ids) {
        // Ids count from zero, so a vocabulary of 1000 accepts 0 to 999. A vocabulary size of zero
        // or less refuses every id, so passing this loop also proves that dec_vocab_size is
        // positive.
        if (id < 0 || id >= hp.dec_vocab_size)
            return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: stt.qwen3_asr.%s (%d) is outside the vocabulary (%d)",
                             key, id, hp.dec_vocab_size);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// The fields of hp are handed to the reader as destinations, so after an error hp may hold a mix
// of file values and defaults and must not be used.
transcribe_status read_qwen3_asr_hparams(const gguf_context * ctx, QwenAsrHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    KvReader reader(ctx, kName);
    reader.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model)
        .u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim)
        .u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins)
        .u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden)
        .u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim)
        .u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions)
        .u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window)
        .u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer)
        .u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize)
        .str("stt.qwen3_asr.encoder.activation", hp.enc_activation)
        .u32("stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.qwen3_asr.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.qwen3_asr.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.qwen3_asr.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.qwen3_asr.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.qwen3_asr.decoder.head_dim", hp.dec_head_dim)
        .str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta)
        .u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t)
        .u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h)
        .u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w)
        .flag("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.dec_rope_mrope_interleaved)
        .u32("stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .flag("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
        .u32("stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size)
        .u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id)
        .u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id)
        .u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
    // The front-end keys have to be read before check, which tests frontend.mel.type, and before
    // check_bounds, which tests frontend.mel.num_mels. The lambdas capture hp by reference and so
    // see the values read by the time they run.
    return audio_lm::read_frontend(reader, ctx, kName, hp.frontend)
        .then([&] { return check(hp); })
        .then([&] { return check_bounds(hp); })
        .status();
}

// Joins the decoder shape with the position limit, the norm epsilon and the rotary base. It tests
// nothing itself, so hp should already have passed read_qwen3_asr_hparams.
causal_lm::BlockParams decoder_params(const QwenAsrHParams & hp) {
    return causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                   hp.dec_rope_theta);
}

}  // namespace transcribe::qwen3_asr
