/*
 * Fills a CohereHParams from a model file's metadata and derives two sizes from it. The reader
 * runs as one chain: the key reads come first, then the rule check as its last link, so the rules
 * see a fully read record and the caller gets a single status. The fields that come from the
 * tokenizer are not touched here. The two size functions are plain arithmetic without state and
 * answer 0 for inputs they cannot use, which callers take as "not known" or "no frames".
 */
#include "blocks/cohere/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::cohere {
namespace {

constexpr const char * kName = "cohere";

// Stops at the first broken rule, logs it and returns the status that log_error passes through.
// The order matters: the positivity tests come before the remainders and the bit test that rely on
// them.
transcribe_status check_rules(const CohereHParams & hp) {
    constexpr transcribe_status bad = TRANSCRIBE_ERR_GGUF;
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return log_error(bad, "cohere: encoder hparams must be positive");
    // Each head takes an equal slice of the width: 1024 over 8 heads gives 128 each, while 1024
    // over 6 leaves 4 and is refused. The test above has ruled out zero heads, which would make
    // this remainder a division by zero.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(bad, "cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                         hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_inner < 1 || hp.dec_max_seq_len < 1)
        return log_error(bad, "cohere: decoder hparams must be positive");
    if (hp.dec_hidden % hp.dec_n_heads != 0)
        return log_error(bad, "cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden,
                         hp.dec_n_heads);
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return log_error(bad, "cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                         hp.activation.c_str());
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return log_error(bad, "cohere: frontend dimensions must be positive");
    if (hp.win_length > hp.n_fft)
        return log_error(bad, "cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // Written as a negated condition so that a NaN in either bound fails too, since every ordered
    // comparison with NaN is false.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return log_error(bad, "cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                         static_cast<double>(hp.f_max));
    if (hp.frontend_type != "mel")
        return log_error(bad, "cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return log_error(bad, "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                         hp.window.c_str());
    if (hp.normalize != "per_feature")
        return log_error(bad, "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                         hp.normalize.c_str());
    // A power of two has a single bit set, so n & (n - 1) clears it: 512 & 511 is 0, but 400 & 399
    // is 384. Zero would pass this test as well, and is caught by the positivity rule above.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return log_error(bad, "cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return log_error(bad,
                         "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are "
                         "implemented)",
                         hp.pad_mode.c_str());
    return TRANSCRIBE_OK;
}

}  // namespace

// pos_emb_max_len is read but has no rule in check_rules, so a value of 0 can reach the callers,
// and both cohere_max_audio_ms and utterance_features handle it. The rule check captures hp by
// reference and therefore sees the values just read.
transcribe_status read_cohere_hparams(const gguf_context * ctx, CohereHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return KvReader(ctx, kName)
        .u32("stt.cohere.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.cohere.encoder.d_model", hp.enc_d_model)
        .u32("stt.cohere.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.cohere.encoder.d_ff", hp.enc_d_ff)
        .u32("stt.cohere.encoder.conv_kernel", hp.conv_kernel)
        .u32("stt.cohere.encoder.subsampling_factor", hp.subsampling_factor)
        .u32("stt.cohere.encoder.subsampling_channels", hp.subsampling_channels)
        .u32("stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len)
        .flag("stt.cohere.encoder.use_bias", true, hp.use_bias)
        .u32("stt.cohere.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.cohere.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.cohere.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.cohere.decoder.inner_size", hp.dec_inner)
        .u32("stt.cohere.decoder.max_seq_len", hp.dec_max_seq_len)
        .str("stt.cohere.decoder.activation", hp.activation)
        .u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id)
        .flag("stt.cohere.head.log_softmax", true, hp.log_softmax)
        .flag("stt.cohere.head.tied_weights", true, hp.tied_weights)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.num_mels", hp.num_mels)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .u32("stt.frontend.n_fft", hp.n_fft)
        .u32("stt.frontend.win_length", hp.win_length)
        .u32("stt.frontend.hop_length", hp.hop_length)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .f32("stt.frontend.dither", hp.dither)
        .f32("stt.frontend.pre_emphasis", hp.pre_emphasis)
        .f32("stt.frontend.f_min", hp.f_min)
        .f32("stt.frontend.f_max", hp.f_max)
        .str("stt.frontend.pad_mode", "reflect", hp.pad_mode)
        .then([&] { return check_rules(hp); })
        .status();
}

// Table length 5000, factor 8, hop 160 and rate 16000 give 40000 frames, 6400000 samples and
// 400000 ms; with the padding frame one sample less rounds down to 399999 ms. The guard keeps the
// divisor above zero and negative values out of the unsigned casts. The arithmetic is 64-bit
// because samples times 1000 already exceeds 32 bits in this example.
int64_t cohere_max_audio_ms(const CohereHParams & hp, bool padding_frame) {
    if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    const uint64_t frames = uint64_t(hp.pos_emb_max_len) * uint64_t(hp.subsampling_factor);
    const uint64_t samples = frames * uint64_t(hp.hop_length) - (padding_frame ? 1 : 0);
    return static_cast<int64_t>(samples * 1000u / uint64_t(hp.sample_rate));
}

// A power-of-two factor rounds up, as repeated halvings that each round up would: with factor 8,
// 800 frames give 100 and 801 give 101. Any other factor rounds down, so 100 frames by 6 give 16.
int cohere_predict_t_enc(int n, int f) {
    if (n <= 0 || f <= 0) return 0;
    if (f == 1) return n;
    if ((f & (f - 1)) == 0) return (n - 1) / f + 1;
    return n / f;
}

}  // namespace transcribe::cohere
