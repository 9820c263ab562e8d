/*
 * Reads the model file's settings, rejects combinations the encoder, projector and decoder graphs
 * cannot run, and derives the sizes the rest of the code works with. The reader collects the keys
 * first and check then tests how they relate, so the graph builders can rely on exact divisions.
 * The geometry functions compute from the filled record on each call and store nothing. They
 * return 0 or a fallback where a setting is absent, so they do not divide by zero.
 */
#include "arch/voxtral/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::voxtral {
namespace {

constexpr const char * kName = "voxtral";
// The generation reserve and the prompt allowance.
constexpr uint64_t kReservedPositions = 448 + 16;

// The order matters: each group is tested for positive values before one of its members serves as
// a divisor.
transcribe_status check(const VoxtralHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: encoder d_model (%d) not divisible by n_heads (%d)",
                         hp.enc_d_model, hp.enc_n_heads);
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                         hp.enc_d_model / hp.enc_n_heads);
    if (hp.proj_downsample_factor < 1 || hp.proj_input_dim < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: projector hparams must be positive");
    // The product is formed in 64 bits so that an oversized factor cannot wrap around to a
    // matching value. The projector's reshape depends on this equality.
    if (int64_t{hp.proj_input_dim} != int64_t{hp.enc_d_model} * hp.proj_downsample_factor)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)",
                         hp.proj_input_dim, hp.enc_d_model * hp.proj_downsample_factor);
    // Audio tokens are made of whole groups of frames: 1500 positions with a factor of 4 give 375
    // tokens, while a factor of 7 would leave 2 frames over and is refused.
    if (hp.enc_max_source_positions % hp.proj_downsample_factor != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                         hp.enc_max_source_positions, hp.proj_downsample_factor);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: decoder hparams must be positive");
    // In grouped-query attention each key/value head serves the same number of query heads, for
    // example 32 heads over 8 give 4 each.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    // Both names stand for the same function, so either spelling is accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                         hp.dec_hidden_act.c_str());
    // The encoder and projector graphs have GELU built in and do not look at these strings, so
    // another activation has to be refused here rather than silently computed as GELU.
    if (hp.enc_activation != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: unsupported encoder activation \"%s\" (only gelu)",
                         hp.enc_activation.c_str());
    if (hp.proj_hidden_act != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                         hp.proj_hidden_act.c_str());
    if (hp.frontend.mel.type != "mel")
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: unsupported frontend type \"%s\"",
                         hp.frontend.mel.type.c_str());
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_voxtral_hparams(const gguf_context * ctx, VoxtralHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    KvReader reader(ctx, kName);
    reader.u32("stt.voxtral.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.voxtral.encoder.d_model", hp.enc_d_model)
        .u32("stt.voxtral.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.voxtral.encoder.head_dim", hp.enc_head_dim)
        .u32("stt.voxtral.encoder.ffn_dim", hp.enc_ffn_dim)
        .u32("stt.voxtral.encoder.num_mel_bins", hp.enc_num_mel_bins)
        .u32("stt.voxtral.encoder.max_source_positions", hp.enc_max_source_positions)
        .str("stt.voxtral.encoder.activation", hp.enc_activation)
        .u32("stt.voxtral.projector.downsample_factor", hp.proj_downsample_factor)
        .u32("stt.voxtral.projector.input_dim", hp.proj_input_dim)
        .str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act)
        .u32("stt.voxtral.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.voxtral.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.voxtral.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.voxtral.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.voxtral.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.voxtral.decoder.head_dim", hp.dec_head_dim)
        .str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.voxtral.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.voxtral.decoder.rope_theta", hp.dec_rope_theta)
        .u32("stt.voxtral.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .flag("stt.voxtral.decoder.tie_word_embeddings", false, hp.dec_tie_word_embeddings)
        .u32("stt.voxtral.decoder.vocab_size", hp.dec_vocab_size)
        .u32("stt.voxtral.audio_token_id", hp.audio_token_id);
    // check is passed on as a continuation because it compares values from different keys and
    // makes sense only after the reads; the final status covers both.
    return audio_lm::read_frontend(reader, ctx, kName, hp.frontend).then([&] { return check(hp); }).status();
}

// The declared sample count takes precedence over the length in seconds. Without either, a rate of
// 16000 gives 30 * 16000 = 480000 samples.
int64_t chunk_samples(const VoxtralHParams & hp) {
    if (hp.frontend.n_samples > 0) return hp.frontend.n_samples;
    const int64_t seconds = hp.frontend.chunk_length > 0 ? hp.frontend.chunk_length : 30;
    return seconds * hp.frontend.mel.sample_rate;
}

// Without a declared frame count, 480000 samples at a hop of 160 give 3000 frames. A hop of zero
// yields 0 instead of a division by zero, and build_encoder_graph refuses that frame count.
int64_t chunk_frames(const VoxtralHParams & hp) {
    if (hp.frontend.nb_max_frames > 0) return hp.frontend.nb_max_frames;
    const int32_t hop = hp.frontend.mel.hop_length;
    return hop > 0 ? chunk_samples(hp) / hop : 0;
}

int32_t tokens_per_chunk(const VoxtralHParams & hp) {
    const int32_t factor = hp.proj_downsample_factor;
    return hp.enc_max_source_positions >= 1 && factor >= 1 ? hp.enc_max_source_positions / factor : 0;
}

// Converts the decoder positions left after the reserve into time, at the rate of one chunk's
// tokens per chunk duration. It reads nb_max_frames directly and does not use chunk_frames'
// fallback.
int64_t voxtral_max_audio_ms(const VoxtralHParams & hp) {
    const int64_t positions = hp.enc_max_source_positions, factor = hp.proj_downsample_factor;
    const int64_t frames = hp.frontend.nb_max_frames, hop = hp.frontend.mel.hop_length;
    const int64_t rate = hp.frontend.mel.sample_rate, context = hp.dec_max_position_embeddings;
    // A factor above positions would make the later divisor positions / factor zero. The bound on
    // context leaves at least one position, so the unsigned subtraction below cannot wrap around.
    if (positions < 1 || factor < 1 || factor > positions || frames < 1 || hop < 1 || rate < 1 ||
        context < static_cast<int64_t>(kReservedPositions) + 1)
        return 0;
    const uint64_t chunk_ms = static_cast<uint64_t>(frames) * static_cast<uint64_t>(hop) * 1000u / static_cast<uint64_t>(rate);
    // Multiplying before dividing keeps the fraction of a millisecond per token. With 3000 frames,
    // hop 160, rate 16000, 375 tokens per chunk and a context of 131072, a chunk lasts 30000 ms
    // and the result is 30000 * 130608 / 375 = 10448640 ms.
    return static_cast<int64_t>(chunk_ms * (static_cast<uint64_t>(context) - kReservedPositions) /
                                static_cast<uint64_t>(positions / factor));
}

// The prefill, chunk and step builders all take their parameters from here. They share one cache,
// so their rotary and normalization settings must agree.
causal_lm::BlockParams decoder_params(const VoxtralHParams & hp) {
    return causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                   hp.dec_rope_theta);
}

}  // namespace transcribe::voxtral
