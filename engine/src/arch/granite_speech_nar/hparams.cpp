/*
 * Fills a GraniteNarHParams from the metadata of a model file, refuses values the graphs could not
 * be built from, and derives lengths from the result. One reader chain takes the keys in order,
 * with helper steps in between for keys that need a fallback or hold an array. The two check steps
 * come last because they compare values from different keys. The run relies on them: it fills
 * tensors from host buffers by the tensor's size and divides by the downsample rate without
 * testing again. The derived lengths do their own range tests, so they also work on a struct not
 * read from a file.
 */
#include "arch/granite_speech_nar/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char * kName = "granite_nar";
// Decoder positions set aside before the audio length is worked out, so that text has room beside
// the audio.
constexpr uint32_t kReservedPositions = 256;
// Applies only to a rate below 1, which check_shapes refuses in a file, so it matters for structs
// filled in some other way.
constexpr int32_t kQueriesWithoutRate = 3;

// Returns OK on both paths, so a file without the key does not end the load.
transcribe_status read_blank_id(const gguf_context * ctx, GraniteNarHParams & hp) {
    // Older files lack the key; their blank is class 0.
    if (read_required_u32_kv(ctx, "stt.granite_nar.encoder.bpe_blank_id", kName, hp.bpe_blank_id) != TRANSCRIBE_OK)
        hp.bpe_blank_id = 0;
    return TRANSCRIBE_OK;
}

// An absent list means one capture, the last block. Such a file must then state num_encoder_layers
// = 1, or check_counts refuses it. A list of the wrong type is an error and does not fall back.
transcribe_status read_layer_indices(const gguf_context * ctx, GraniteNarHParams & hp) {
    const KvResult found = read_int32_array_kv(ctx, "stt.granite_nar.encoder.layer_indices", hp.layer_indices);
    if (found == KV_WRONG_TYPE) return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder.layer_indices wrong type", kName);
    if (found == KV_ABSENT) hp.layer_indices = {-1};
    return TRANSCRIBE_OK;
}

// The list is optional: an absent one passes, and only a wrong type ends the load.
transcribe_status read_ctc_chars(const gguf_context * ctx, GraniteNarHParams & hp) {
    if (read_string_array_kv(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == KV_WRONG_TYPE)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: ctc_chars wrong type", kName);
    return TRANSCRIBE_OK;
}

transcribe_status check_counts(const GraniteNarHParams & hp) {
    // The encoder joins its captured layers into rows of E n values and the projector takes rows
    // of Ep Ne, so n and Ne must agree. The cast turns a negative count into a huge size_t, and
    // the second test states that case outright. An empty list with a count of 0 passes here and
    // is caught in check_shapes.
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size() || hp.prj_num_encoder_layers < 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kName,
                         hp.prj_num_encoder_layers, hp.layer_indices.size());
    // The run cuts the projector output into rows of dec_hidden and feeds them to the decoder, so
    // both widths must be the same.
    if (hp.dec_hidden != hp.prj_llm_dim)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: dec_hidden (%d) != prj_llm_dim (%d)", kName, hp.dec_hidden,
                         hp.prj_llm_dim);
    return TRANSCRIBE_OK;
}

// What the graphs assume of the file: without it the views and products no
// longer fit their tensors and ggml aborts the process.
transcribe_status check_shapes(const GraniteNarHParams & hp) {
    // The position rows run from P + C - 1 down to P - C + 1, and the last one must not be
    // negative. With P = 4, C = 5 gives rows 8 .. 0, while C = 6 would end at -1.
    if (hp.enc_context_size < 1 || hp.enc_context_size > hp.enc_max_pos_emb + 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder.context_size (%d) must be 1 .. max_pos_emb + 1 (%d)", kName,
                         hp.enc_context_size, hp.enc_max_pos_emb + 1);
    // The rate is tested first, so the remainder is never taken by zero. Divisibility makes q = B
    // / Dr exact: B = 15 and Dr = 5 give 3 queries per window, while Dr = 4 is refused.
    if (hp.prj_downsample_rate < 1 || hp.prj_block_size % hp.prj_downsample_rate != 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: projector.downsample_rate (%d) must be at least 1 and divide projector.block_size (%d)",
                         kName, hp.prj_downsample_rate, hp.prj_block_size);
    // Each encoder row is two mel frames side by side, so 80 mels need an input of 160. The
    // product is taken in 64 bits so that a huge num_mels from the file cannot overflow it.
    if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.frontend.mel.num_mels})
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder.input_dim (%d) != 2 * frontend.num_mels (2 * %d)", kName,
                         hp.enc_input_dim, hp.frontend.mel.num_mels);
    // Together with the layer count in check_counts this makes the encoder's output row exactly as
    // wide as the projector's input row.
    if (hp.prj_encoder_dim != hp.enc_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: projector.encoder_dim (%d) != encoder.hidden (%d)", kName,
                         hp.prj_encoder_dim, hp.enc_hidden);
    if (hp.layer_indices.empty())
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder.layer_indices is empty: the encoder would have no output",
                         kName);
    // Each key/value head serves an equal group of query heads: 16 heads over 4 give groups of 4.
    // The tests for values below 1 come first and keep the remainder from dividing by zero.
    if (hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 || hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: text.n_heads (%d) is not a multiple of text.n_kv_heads (%d)", kName,
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    return TRANSCRIBE_OK;
}

}  // namespace

// The result, when there is one, is at least 1, so callers may divide by it.
std::optional<int32_t> GraniteNarHParams::queries_per_window() const {
    if (prj_block_size < 1) return std::nullopt;
    if (prj_downsample_rate < 1) return kQueriesWithoutRate;
    // A rate above the block size would round the quotient down to 0 queries.
    if (prj_downsample_rate > prj_block_size) return std::nullopt;
    return prj_block_size / prj_downsample_rate;
}

// Fields may already be filled when a later step fails, so hp is usable only after TRANSCRIBE_OK.
transcribe_status read_granite_nar_hparams(const gguf_context * ctx, GraniteNarHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    FrontendParams & f = hp.frontend.mel;
    return KvReader(ctx, kName)
        .u32("stt.granite_nar.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.granite_nar.encoder.hidden", hp.enc_hidden)
        .u32("stt.granite_nar.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.granite_nar.encoder.head_dim", hp.enc_head_dim)
        .u32("stt.granite_nar.encoder.input_dim", hp.enc_input_dim)
        .u32("stt.granite_nar.encoder.output_dim", hp.enc_output_dim)
        .u32("stt.granite_nar.encoder.bpe_output_dim", hp.bpe_output_dim)
        .u32("stt.granite_nar.encoder.bpe_pool_window", hp.bpe_pool_window)
        .then([&] { return read_blank_id(ctx, hp); })
        .u32("stt.granite_nar.encoder.self_cond_layer", hp.self_cond_layer)
        .u32("stt.granite_nar.encoder.feedforward_mult", hp.enc_ff_mult)
        .u32("stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel)
        .u32("stt.granite_nar.encoder.conv_expansion", hp.enc_conv_expansion)
        .u32("stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb)
        .u32("stt.granite_nar.encoder.context_size", hp.enc_context_size)
        .then([&] { return read_layer_indices(ctx, hp); })
        .u32("stt.granite_nar.projector.n_layers", hp.prj_n_layers)
        .u32("stt.granite_nar.projector.hidden", hp.prj_hidden)
        .u32("stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio)
        .u32("stt.granite_nar.projector.n_heads", hp.prj_n_heads)
        .u32("stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim)
        .u32("stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers)
        .u32("stt.granite_nar.projector.block_size", hp.prj_block_size)
        .u32("stt.granite_nar.projector.downsample_rate", hp.prj_downsample_rate)
        .u32("stt.granite_nar.projector.llm_dim", hp.prj_llm_dim)
        .f32("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps)
        .flag("stt.granite_nar.projector.attn_bias", true, hp.prj_attn_bias)
        .flag("stt.granite_nar.projector.mlp_bias", true, hp.prj_mlp_bias)
        .flag("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings)
        .u32("stt.granite_nar.text.n_layers", hp.dec_n_layers)
        .u32("stt.granite_nar.text.hidden", hp.dec_hidden)
        .u32("stt.granite_nar.text.intermediate", hp.dec_intermediate)
        .u32("stt.granite_nar.text.n_heads", hp.dec_n_heads)
        .u32("stt.granite_nar.text.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.granite_nar.text.head_dim", hp.dec_head_dim)
        .str("stt.granite_nar.text.hidden_act", hp.dec_hidden_act)
        .f32("stt.granite_nar.text.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.granite_nar.text.rope_theta", hp.dec_rope_theta)
        .u32("stt.granite_nar.text.max_position_embeddings", hp.dec_max_positions)
        .flag("stt.granite_nar.text.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
        .u32("stt.granite_nar.text.vocab_size", hp.dec_vocab_size)
        .f32("stt.granite_nar.text.embedding_multiplier", hp.embedding_multiplier)
        .f32("stt.granite_nar.text.logits_scaling", hp.logits_scaling)
        .f32("stt.granite_nar.text.attention_multiplier", hp.attention_multiplier)
        .f32("stt.granite_nar.text.residual_multiplier", hp.residual_multiplier)
        .u32("stt.granite_nar.text.bos_id", hp.bos_id)
        .u32("stt.granite_nar.text.eos_id", hp.eos_id)
        .u32("stt.granite_nar.text.pad_id", hp.pad_id)
        .str("stt.frontend.type", f.type)
        .u32("stt.frontend.sample_rate", f.sample_rate)
        .u32("stt.frontend.num_mels", f.num_mels)
        .u32("stt.frontend.n_fft", f.n_fft)
        .u32("stt.frontend.win_length", f.win_length)
        .u32("stt.frontend.hop_length", f.hop_length)
        .str("stt.frontend.window", f.window)
        .str("stt.frontend.normalize", f.normalize)
        .str("stt.frontend.pad_mode", "reflect", hp.frontend.pad_mode)
        .str("stt.frontend.mel_norm", "htk", f.mel_norm)
        .then([&] { return read_ctc_chars(ctx, hp); })
        .then([&] { return check_counts(hp); })
        .then([&] { return check_shapes(hp); })
        .status();
}

// Works back from decoder positions to windows, from windows to encoder frames, and from frames to
// time. With Mp = 4096, B = 15, Dr = 5, a hop of 160 and a rate of 16000, q is 3, (4096 - 256) / 3
// gives 1280 windows, and 15 * 160 * 1280 * 2000 / 16000 gives 384000 ms.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp) {
    const std::optional<int32_t> q = hp.queries_per_window();
    const int32_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    // At least one position must remain after the reserved ones; without this test the unsigned
    // subtraction below would wrap around.
    if (!q || hop < 1 || rate < 1 || hp.dec_max_positions < static_cast<int32_t>(kReservedPositions) + 1) return 0;
    // Rounds down, so a window whose queries fit only in part is not counted.
    const uint32_t windows = (static_cast<uint32_t>(hp.dec_max_positions) - kReservedPositions) / static_cast<uint32_t>(*q);
    // The factor 2000 is 1000 ms times the two mel hops in each encoder frame. The division comes
    // last, so only the final result is rounded.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.prj_block_size) * static_cast<uint64_t>(hop) * windows *
                                2000u / static_cast<uint64_t>(rate));
}

causal_lm::DecoderShape decoder_shape(const GraniteNarHParams & hp) {
    // The values are matched by position and share one type, so two swapped entries would still
    // compile.
    return {hp.dec_n_layers, hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
            hp.dec_vocab_size};
}

}  // namespace transcribe::granite_nar
