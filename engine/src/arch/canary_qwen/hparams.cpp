/*
 * Fills the hyper-parameter record from a model file's metadata and refuses values the graphs
 * cannot run. read_canary_qwen_hparams chains the key reads on a KvReader and ends with two
 * validation steps: check settles the projection width and compares the decoder's sizes, then
 * check_bounds tests the encoder's sizes and the placeholder id. Validation comes last because it
 * compares values from different keys. decoder_params later packs the record for the decoder graph
 * builders.
 */
#include "arch/canary_qwen/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char * kName = "canary_qwen";

transcribe_status read_locator(const gguf_context * ctx, CanaryQwenHParams & hp) {
    if (read_token_id_kv(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KV_READ)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing or invalid stt.canary_qwen.perception.audio_locator_id",
                         kName);
    return TRANSCRIBE_OK;
}

transcribe_status check(CanaryQwenHParams & hp) {
    // Zero covers an absent key as well as a stored 0. The default must be in place before the
    // width comparison below.
    if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;
    // Zero key/value heads are decided apart because the remainder would divide by zero. Otherwise
    // 16 heads over 8 pass, while 14 over 8 leave 6 and are refused.
    const bool divisible = hp.dec_n_kv_heads != 0 ? hp.dec_n_heads % hp.dec_n_kv_heads == 0 : hp.dec_n_heads == 0;
    if (!divisible)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kName,
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    // Widened before multiplying, since 65536 * 65536 would overflow 32 bits. Sizes that fit
    // together are, for example, 16 * 128 = 2048.
    const int64_t width = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
    if (width != hp.dec_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kName,
                         hp.dec_n_heads, hp.dec_head_dim, hp.dec_hidden);
    // Audio vectors take the places of token embeddings in one sequence, so the widths must be
    // equal; no layer in between adapts them.
    if (hp.output_dim != width)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                         "stream",
                         kName, hp.output_dim, static_cast<int>(width));
    if (hp.audio_locator_id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "%s: audio_locator_id must be >= 0", kName);
    if (hp.enc_subsampling_factor != 8 || hp.frontend.mel.num_mels != 128)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)",
                         kName, hp.enc_subsampling_factor, hp.frontend.mel.num_mels);
    return TRANSCRIBE_OK;
}

// What the graphs need beyond the checks above: the attention splits the
// width into heads, the depthwise padding is symmetric, and the prompt looks
// the placeholder up in the embedding. Any of these wrong would abort the
// process inside the tensor library or read past the embedding.
transcribe_status check_bounds(const CanaryQwenHParams & hp) {
    // These tests come first because the remainder below would divide by zero with no heads. The
    // layer count is not among them: with zero blocks the encoder graph is built without a
    // position input.
    if (hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_conv_kernel < 1 ||
        hp.enc_subsampling_channels < 1)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: encoder d_model, n_heads, d_ff, conv_kernel and subsampling_channels must be positive",
                         kName);
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder d_model (%d) not divisible by n_heads (%d)", kName,
                         hp.enc_d_model, hp.enc_n_heads);
    // An odd kernel k takes (k - 1) / 2 frames of border on each side, 4 and 4 for k = 9, which
    // keeps the length; an even one has no equal split.
    if (hp.enc_conv_kernel % 2 == 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder conv_kernel (%d) must be odd", kName, hp.enc_conv_kernel);
    // Valid ids run from 0 to dec_vocab_size - 1, so an id equal to the size is refused too. The
    // lower bound was tested in check.
    if (hp.audio_locator_id >= hp.dec_vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: audio_locator_id (%d) is outside the vocabulary (%d)", kName,
                         hp.audio_locator_id, hp.dec_vocab_size);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_canary_qwen_hparams(const gguf_context * ctx, CanaryQwenHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    uint32_t width = 0;
    FrontendParams & fe = hp.frontend.mel;
    fe.window = "hann_symmetric";
    return KvReader(ctx, kName)
        .u32("stt.canary_qwen.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.canary_qwen.encoder.d_model", hp.enc_d_model)
        .u32("stt.canary_qwen.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.canary_qwen.encoder.d_ff", hp.enc_d_ff)
        .u32("stt.canary_qwen.encoder.conv_kernel", hp.enc_conv_kernel)
        .u32("stt.canary_qwen.encoder.subsampling_factor", hp.enc_subsampling_factor)
        .u32("stt.canary_qwen.encoder.subsampling_channels", hp.enc_subsampling_channels)
        .u32("stt.canary_qwen.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len)
        .then([&] {
            // Absent or of another type: the decoder's width, silently.
            if (read_uint32_kv(ctx, "stt.canary_qwen.perception.output_dim", width) == KV_READ)
                hp.output_dim = static_cast<int32_t>(width);
            // Success whatever the read gave, which makes this key optional; read_locator, by
            // contrast, fails on anything but KV_READ.
            return TRANSCRIBE_OK;
        })
        .then([&] { return read_locator(ctx, hp); })
        .u32("stt.canary_qwen.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.canary_qwen.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.canary_qwen.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.canary_qwen.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.canary_qwen.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.canary_qwen.decoder.head_dim", hp.dec_head_dim)
        .u32("stt.canary_qwen.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .u32("stt.canary_qwen.decoder.vocab_size", hp.dec_vocab_size)
        .f32("stt.canary_qwen.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.canary_qwen.decoder.rope_theta", hp.dec_rope_theta)
        .flag("stt.canary_qwen.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
        .u32("stt.frontend.sample_rate", fe.sample_rate)
        .u32("stt.frontend.num_mels", fe.num_mels)
        .u32("stt.frontend.n_fft", fe.n_fft)
        .u32("stt.frontend.win_length", fe.win_length)
        .u32("stt.frontend.hop_length", fe.hop_length)
        .f32("stt.frontend.pre_emphasis", fe.pre_emphasis)
        .f32("stt.frontend.f_min", fe.f_min)
        .f32("stt.frontend.f_max", fe.f_max)
        .str("stt.frontend.pad_mode", hp.frontend.pad_mode)
        .str("stt.frontend.normalize", fe.normalize)
        .then([&] { return check(hp); })
        .then([&] { return check_bounds(hp); })
        .status();
}

// Both the prefill and the step graph take their parameters from here, so the two agree on head
// layout, normalisation epsilon and rotary base while sharing one cache.
causal_lm::BlockParams decoder_params(const CanaryQwenHParams & hp) {
    return causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                   hp.dec_rope_theta);
}

}  // namespace transcribe::canary_qwen
