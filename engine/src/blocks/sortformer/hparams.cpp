/*
 * Reads a diariser's hyper-parameters from GGUF metadata in one reader chain, which ends with the
 * head check and the size check on the values just read. The graph builders and the stream divide
 * by these numbers and size tensors with them without testing again, so a new size that is used
 * that way needs its check here. The mel settings and the subsampled bin count are derived later
 * from the filled record.
 */
#include "blocks/sortformer/hparams.h"

#include "base/log.h"

namespace transcribe::sortformer {
namespace {

constexpr const char * kName = "sortformer";

// The zero test comes first, so the remainder is never taken by 0. A width of 192 with 8 heads
// passes with 24 values per head; 7 heads are refused.
transcribe_status check_head(const SortformerHParams & hp) {
    if (hp.tf_n_heads <= 0 || hp.tf_d_model % hp.tf_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                         hp.tf_n_heads);
    // tf_block normalises after each residual addition. Weights meant for the other order would
    // still fit its shapes, so nothing later would notice the mismatch.
    if (hp.tf_pre_ln)
        return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: pre_ln=true transformer not supported (post-LN only)");
    return TRANSCRIBE_OK;
}

// A zero hop would divide by zero in the frame period and the stream, and
// ggml aborts on a head count that does not divide the width or an even
// convolution kernel: refuse such files here.
transcribe_status check_sizes(const SortformerHParams & hp) {
    const FrontendParams & fe = hp.frontend;
    // Pairs each value with its key's short name so that one loop can test them all and name the
    // culprit.
    const struct {
        const char * name;
        int32_t value;
    } sizes[] = {
        {"max_speakers", hp.max_speakers},
        {"frame_hop", hp.frame_hop},
        {"encoder.n_layers", hp.enc_n_layers},
        {"encoder.d_model", hp.enc_d_model},
        {"encoder.n_heads", hp.enc_n_heads},
        {"encoder.d_ff", hp.enc_d_ff},
        {"encoder.conv_kernel", hp.enc_conv_kernel},
        {"encoder.subsampling_channels", hp.enc_subsampling_channels},
        {"encoder.pos_emb_max_len", hp.enc_pos_emb_max_len},
        {"transformer.n_layers", hp.tf_n_layers},
        {"transformer.d_ff", hp.tf_d_ff},
        {"num_mels", fe.num_mels},
        {"sample_rate", fe.sample_rate},
        {"n_fft", fe.n_fft},
        {"win_length", fe.win_length},
        {"hop_length", fe.hop_length},
    };
    // Has to run before the tests below: it keeps a zero head count out of the remainder, and a
    // zero n_fft out of the bit test, which it would pass. The first value below 1 ends the check.
    for (const auto & size : sizes) {
        if (size.value < 1) return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: %s %d must be at least 1", size.name, size.value);
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: encoder d_model %d not divisible by n_heads %d",
                         hp.enc_d_model, hp.enc_n_heads);
    if (hp.enc_conv_kernel % 2 == 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: encoder conv_kernel %d must be odd", hp.enc_conv_kernel);
    // n & (n - 1) clears the lowest set bit, so only a power of two gives 0: 512 & 511 is 0, but
    // 400 & 399 is 384. The window may be shorter than the transform, never longer.
    if ((fe.n_fft & (fe.n_fft - 1)) != 0 || fe.win_length > fe.n_fft)
        return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: n_fft %d must be a power of two not below win_length %d",
                         fe.n_fft, fe.win_length);
    // The stream uses this factor to convert between mel frames and encoder frames, and
    // subsampled_mels assumes three halvings, so another value would misplace every window.
    if (hp.enc_subsampling_factor != 8)
        return log_error(TRANSCRIBE_ERR_GGUF, "sortformer: encoder subsampling_factor %d unsupported (the front halves three times: 8)",
                         hp.enc_subsampling_factor);
    return TRANSCRIBE_OK;
}

}  // namespace

// Each halving rounds up: 80 bins give 40, 20, 10, and 100 give 50, 25, 13.
int64_t SortformerHParams::subsampled_mels() const {
    int64_t f = frontend.num_mels;
    for (int i = 0; i < 3; ++i) f = (f + 1) / 2;
    return f;
}

// The reads write straight into hp, so its contents count only when the result is TRANSCRIBE_OK.
// fe refers to hp.frontend, which is how check_sizes sees the frontend values too.
transcribe_status read_sortformer_hparams(const gguf_context * ctx, SortformerHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    FrontendParams & fe = hp.frontend;
    return KvReader(ctx, kName, KvReader::Texts::plain)
        .u32("stt.sortformer.max_speakers", hp.max_speakers)
        .u32("stt.sortformer.frame_hop", hp.frame_hop)
        .u32("stt.sortformer.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.sortformer.encoder.d_model", hp.enc_d_model)
        .u32("stt.sortformer.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.sortformer.encoder.d_ff", hp.enc_d_ff)
        .u32("stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel)
        .u32("stt.sortformer.encoder.subsampling_factor", hp.enc_subsampling_factor)
        .u32("stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels)
        .u32("stt.sortformer.encoder.feat_in", hp.enc_feat_in)
        .u32("stt.sortformer.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len)
        .str("stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type)
        .u32("stt.sortformer.transformer.n_layers", hp.tf_n_layers)
        .u32("stt.sortformer.transformer.d_model", hp.tf_d_model)
        .u32("stt.sortformer.transformer.n_heads", hp.tf_n_heads)
        .u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff)
        .str("stt.sortformer.transformer.activation", hp.tf_activation)
        .flag("stt.sortformer.transformer.pre_ln", false, hp.tf_pre_ln)
        .u32("stt.frontend.num_mels", fe.num_mels)
        .u32("stt.frontend.sample_rate", fe.sample_rate)
        .u32("stt.frontend.n_fft", fe.n_fft)
        .u32("stt.frontend.win_length", fe.win_length)
        .u32("stt.frontend.hop_length", fe.hop_length)
        .str("stt.frontend.window", fe.window)
        .str("stt.frontend.normalize", fe.normalize)
        .f32("stt.frontend.dither", fe.dither)
        .f32("stt.frontend.pre_emphasis", fe.pre_emphasis)
        .u32("stt.sortformer.stream.chunk_len", hp.chunk_len)
        .u32("stt.sortformer.stream.spkcache_len", hp.spkcache_len)
        .u32("stt.sortformer.stream.fifo_len", hp.fifo_len)
        .u32("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period)
        .then([&] { return check_head(hp); })
        .then([&] { return check_sizes(hp); })
        .status();
}

MelConfig mel_config(const SortformerHParams & hp) {
    const FrontendParams & fe = hp.frontend;
    MelConfig c;
    c.sample_rate = fe.sample_rate;
    c.num_mels = fe.num_mels;
    c.n_fft = fe.n_fft;
    c.win_length = fe.win_length;
    c.hop_length = fe.hop_length;
    c.pre_emphasis = fe.pre_emphasis;
    // The frequency range is fixed here and does not follow the file's sample rate.
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    // The normalisation is taken from the file, unlike the window and the padding above.
    c.normalize = fe.normalize;
    c.ceil_frames = true;
    return c;
}

}  // namespace transcribe::sortformer
