/*
 * Fills HParams from the metadata of a model file and derives the few sizes that the runs need
 * from it. read_hparams chains the typed reads through one KvReader, adds the frontend keys, and
 * runs check last, since check compares values of the encoder, projector, decoder and frontend
 * with one another. The functions at the end are plain arithmetic on a filled HParams and convert
 * between samples, mel frames, encoder frames and audio tokens.
 */
#include "arch/voxtral_realtime/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char * kName = "voxtral_realtime";

// Two spellings of one activation are accepted; the match is exact, so "SiLU" would be refused.
bool silu(const std::string & act) { return act == "silu" || act == "swish"; }

// Stops at the first rule broken, so one load logs one reason. The tests for positive values come
// before the arithmetic that relies on them.
transcribe_status check(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1 || hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: encoder hparams must be positive");
    if (hp.enc_n_heads != hp.enc_n_kv_heads)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // The projector's first layer takes R encoder frames joined end to end, so its input width has
    // to be R times the encoder width: 1280 wide with R = 4 needs 5120. The product is taken in 64
    // bits so that large values from a file cannot wrap into a false match.
    if (const int64_t product = int64_t{hp.enc_d_model} * hp.proj_downsample; hp.proj_input_dim != product)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)",
                         hp.proj_input_dim, static_cast<int>(product));
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: decoder hparams must be positive");
    // dec_n_kv_heads is known to be at least 1 here, so the remainder cannot divide by zero. Each
    // key/value head serves a whole group of query heads: 32 heads over 8 give groups of 4, while
    // 32 over 6 is refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)",
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    if (!hp.dec_tie_word_embeddings)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: decoder expects tied lm_head");
    if (!silu(hp.dec_hidden_act))
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: unsupported decoder hidden_act \"%s\"",
                         hp.dec_hidden_act.c_str());
    if (!silu(hp.enc_hidden_act))
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: unsupported encoder hidden_act \"%s\"",
                         hp.enc_hidden_act.c_str());
    if (hp.proj_hidden_act != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: unsupported projector hidden_act \"%s\"",
                         hp.proj_hidden_act.c_str());
    if (hp.time_embed_dim != hp.dec_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)",
                         hp.time_embed_dim, hp.dec_hidden);
    if (hp.frontend.mel.type != "mel")
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: unsupported frontend type \"%s\"",
                         hp.frontend.mel.type.c_str());
    return TRANSCRIBE_OK;
}

// Absent keeps the default 32; only another type fails.
transcribe_status read_pad_id(const gguf_context * ctx, int32_t & out) {
    // Reads into a local, so `out` changes only when the key was really found with the right type.
    uint32_t value = 0;
    const KvResult found = read_uint32_kv(ctx, "stt.voxtral_realtime.streaming_pad_token_id", value);
    if (found == KV_WRONG_TYPE)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: streaming_pad_token_id wrong type");
    if (found == KV_READ) out = static_cast<int32_t>(value);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    KvReader reader(ctx, kName);
    // The values go straight into hp, so a failed read can leave it partly filled; use hp only
    // after TRANSCRIBE_OK.
    reader.u32("stt.voxtral_realtime.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.voxtral_realtime.encoder.d_model", hp.enc_d_model)
        .u32("stt.voxtral_realtime.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.voxtral_realtime.encoder.n_kv_heads", hp.enc_n_kv_heads)
        .u32("stt.voxtral_realtime.encoder.head_dim", hp.enc_head_dim)
        .u32("stt.voxtral_realtime.encoder.ffn_dim", hp.enc_ffn_dim)
        .u32("stt.voxtral_realtime.encoder.num_mel_bins", hp.enc_num_mel_bins)
        .u32("stt.voxtral_realtime.encoder.max_position_embeddings", hp.enc_max_position_embeddings)
        .u32("stt.voxtral_realtime.encoder.sliding_window", hp.enc_sliding_window)
        .f32("stt.voxtral_realtime.encoder.rope_theta", hp.enc_rope_theta)
        .f32("stt.voxtral_realtime.encoder.rms_norm_eps", hp.enc_rms_norm_eps)
        .str("stt.voxtral_realtime.encoder.hidden_act", hp.enc_hidden_act)
        .u32("stt.voxtral_realtime.projector.downsample_factor", hp.proj_downsample)
        .u32("stt.voxtral_realtime.projector.input_dim", hp.proj_input_dim)
        .str("stt.voxtral_realtime.projector.hidden_act", hp.proj_hidden_act)
        .u32("stt.voxtral_realtime.projector.audio_length_per_tok", hp.audio_length_per_tok)
        .u32("stt.voxtral_realtime.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.voxtral_realtime.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.voxtral_realtime.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.voxtral_realtime.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.voxtral_realtime.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.voxtral_realtime.decoder.head_dim", hp.dec_head_dim)
        .str("stt.voxtral_realtime.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.voxtral_realtime.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.voxtral_realtime.decoder.rope_theta", hp.dec_rope_theta)
        .u32("stt.voxtral_realtime.decoder.sliding_window", hp.dec_sliding_window)
        .u32("stt.voxtral_realtime.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .flag("stt.voxtral_realtime.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
        .u32("stt.voxtral_realtime.decoder.vocab_size", hp.dec_vocab_size)
        .u32("stt.voxtral_realtime.time.default_num_delay_tokens", hp.default_delay)
        .f32("stt.voxtral_realtime.time.embed_theta", hp.time_embed_theta)
        .u32("stt.voxtral_realtime.time.embed_dim", hp.time_embed_dim)
        .u32("stt.voxtral_realtime.time.ada_hidden", hp.ada_hidden)
        .then([&] { return read_pad_id(ctx, hp.streaming_pad_id); });
    return audio_lm::read_frontend(reader, ctx, kName, hp.frontend)
        .f32("stt.frontend.global_log_mel_max", hp.frontend.global_log_mel_max)
        .then([&] { return check(hp); })
        .status();
}

// Builds on decoder_shape, which also sizes the KV cache of a run, so the block parameters and the
// cache rest on the same head counts and head size.
causal_lm::BlockParams decoder_params(const HParams & hp) {
    return causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                   hp.dec_rope_theta);
}

// Mel hops per token times samples per hop, widened before the product: 8 hops of 160 samples give
// 1280 samples per token.
int64_t samples_per_token(const HParams & hp) {
    return int64_t{hp.audio_length_per_tok} * hp.frontend.mel.hop_length;
}

// From 5 mel frames up this equals n_mel / 2 rounded down: 5 gives 3 / 2 + 1 = 2, and 100 gives
// 50. Shorter input gives 0, matching the graph builder, which refuses n_mel <= 4.
int32_t encoder_frames(int32_t n_mel) { return n_mel >= 5 ? (n_mel - 2) / 2 + 1 : 0; }

// Rounds down, as the projector drops frames past its last whole group: 100 mel frames give 50
// encoder frames, and with R = 4 that is 12 tokens. A factor of 0 yields 0 instead of a division
// by zero.
int32_t audio_tokens(const HParams & hp, int32_t n_mel) {
    return hp.proj_downsample > 0 ? encoder_frames(n_mel) / hp.proj_downsample : 0;
}

}  // namespace transcribe::voxtral_realtime
