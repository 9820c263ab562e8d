/*
 * Fills MedAsrHParams from a model file's metadata and derives frame counts and durations from it.
 * One chained reader goes through the keys, with two consistency checks placed between them, and
 * ends in a single status. The graph builder and the loaders rely on those checks: the frame
 * arithmetic divides by the stride and assumes two stride-2 convolutions.
 */
#include "arch/medasr/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <algorithm>
#include <cstdint>

namespace transcribe::medasr {
namespace {

constexpr const char * kName = "medasr";

// Sees just the encoder keys, which are read before it. The head count is tested for being
// positive first, since the remainder would otherwise divide by zero. Hidden 512 with 8 heads
// passes; with 6 heads the remainder is 2 and the file is refused.
transcribe_status check_shape(const MedAsrHParams & hp) {
    constexpr transcribe_status bad = TRANSCRIBE_ERR_GGUF;
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return log_error(bad, "%s: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", kName, hp.hidden,
                         hp.n_heads);
    // Two layers of stride 2 are built into other code: subsample makes exactly two convolutions,
    // encoder_frames steps twice, and fewest_mel_frames has the stride folded into its formula.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return log_error(bad, "%s: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                         kName, hp.sub_n_layers, hp.sub_stride);
    if (hp.rope_type != "default")
        return log_error(bad, "%s: unsupported rope_type=%s (expected default)", kName, hp.rope_type.c_str());
    // A kernel of no taps has no output frame to give.
    if (hp.conv_kernel < 1 || hp.sub_kernel < 1)
        return log_error(bad, "%s: conv_kernel and sub_kernel must be positive (conv_kernel=%d, sub_kernel=%d)", kName,
                         hp.conv_kernel, hp.sub_kernel);
    return TRANSCRIBE_OK;
}

// The first dense layer reads num_mel_bins values per frame; the front end gives num_mels.
transcribe_status check_mel_width(const MedAsrHParams & hp) {
    // num_mels sizes the graph's mel input and num_mel_bins the first dense weight, so unequal
    // values would fail in the first matrix product.
    if (hp.num_mel_bins == hp.num_mels) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder.num_mel_bins %d differs from frontend.num_mels %d", kName,
                     hp.num_mel_bins, hp.num_mels);
}

}  // namespace

// The place of a check in the chain matters, because it can use only fields already read.
// check_mel_width compares an encoder key with a front-end key and therefore comes after both
// groups.
transcribe_status read_medasr_hparams(const gguf_context * ctx, MedAsrHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return KvReader(ctx, kName)
        .u32("stt.medasr.encoder.n_layers", hp.n_layers)
        .u32("stt.medasr.encoder.hidden", hp.hidden)
        .u32("stt.medasr.encoder.n_heads", hp.n_heads)
        .u32("stt.medasr.encoder.n_kv_heads", hp.n_kv_heads)
        .u32("stt.medasr.encoder.head_dim", hp.head_dim)
        .u32("stt.medasr.encoder.intermediate", hp.intermediate)
        .str("stt.medasr.encoder.hidden_act", hp.hidden_act)
        .u32("stt.medasr.encoder.conv_kernel", hp.conv_kernel)
        .f32("stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0)
        .f32("stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1)
        .f32("stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0)
        .f32("stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1)
        .f32("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps)
        .u32("stt.medasr.encoder.max_pos_emb", hp.max_pos_emb)
        .f32("stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum)
        .f32("stt.medasr.encoder.rope_theta", hp.rope_theta)
        .str("stt.medasr.encoder.rope_type", hp.rope_type)
        .u32("stt.medasr.encoder.num_mel_bins", hp.num_mel_bins)
        .u32("stt.medasr.encoder.sub_kernel", hp.sub_kernel)
        .u32("stt.medasr.encoder.sub_stride", hp.sub_stride)
        .u32("stt.medasr.encoder.sub_channels", hp.sub_channels)
        .u32("stt.medasr.encoder.sub_n_layers", hp.sub_n_layers)
        .then([&] { return check_shape(hp); })
        .u32("stt.medasr.ctc.vocab_size", hp.vocab_size)
        .u32("stt.medasr.ctc.blank_id", hp.blank_id)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .u32("stt.frontend.num_mels", hp.num_mels)
        .u32("stt.frontend.n_fft", hp.n_fft)
        .u32("stt.frontend.win_length", hp.win_length)
        .u32("stt.frontend.hop_length", hp.hop_length)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .str("stt.frontend.pad_mode", hp.pad_mode)
        .str("stt.frontend.mel_norm", hp.mel_norm)
        .f32("stt.frontend.log_clamp_min", hp.log_clamp_min)
        .f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz)
        .f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz)
        .then([&] { return check_mel_width(hp); })
        .status();
}

// With a hop of 160 at 16000 Hz and two stride-2 layers the factor goes 1, 2, 4, and the result is
// 160 * 4 * 1000 / 16000 = 40 ms.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    int64_t factor = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        factor = 1;
        // Capped: past it the product would overflow, and no real file comes near.
        for (int32_t i = 0; i < hp.sub_n_layers; ++i) factor = std::min<int64_t>(factor * hp.sub_stride, 1 << 20);
    }
    // Multiplying before dividing keeps the precision. A hop below 2^31, a factor of at most 2^20
    // and the 1000 stay below 2^61, so the product fits.
    return int64_t{hp.hop_length} * factor * 1000 / hp.sample_rate;
}

// At 40 ms per frame, 8192 positions cover 327680 ms. The division tests for overflow before the
// product is formed, and a result too large saturates at INT64_MAX.
int64_t medasr_max_audio_ms(const MedAsrHParams & hp) {
    const int64_t per_frame = medasr_ms_per_encoder_frame(hp);
    if (per_frame < 1 || hp.max_pos_emb < 1) return 0;
    return per_frame > INT64_MAX / hp.max_pos_emb ? INT64_MAX : per_frame * hp.max_pos_emb;
}

// An input shorter than the kernel gives 0, and that 0 passes through the second step unchanged
// because the kernel is at least 1. With kernel 5 and stride 2, 100 mel frames become 48 and then
// 22.
int32_t encoder_frames(const MedAsrHParams & hp, int32_t t) {
    const auto step = [&](int32_t n) { return n < hp.sub_kernel ? 0 : (n - hp.sub_kernel) / hp.sub_stride + 1; };
    return step(step(t));
}

// The second convolution needs k frames, and the first needs k + 2(k - 1) = 3k - 2 to produce
// them. For kernel 5 that is 13, which gives 5 and then 1; 12 would give 4 and then none.
int32_t fewest_mel_frames(const MedAsrHParams & hp) { return 3 * hp.sub_kernel - 2; }

}  // namespace transcribe::medasr
