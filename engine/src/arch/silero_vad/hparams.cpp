/*
 * Reads the detector's hyper-parameters from GGUF metadata, checks them and derives the buffer and
 * graph sizes the scorer relies on. Both ways of filling the structure, from a file's keys or from
 * the built-in standard values, end in the same validation step. That step must run before the
 * derived fields are used, and it computes them in sequence, because later checks depend on sizes
 * set earlier.
 */
#include "arch/silero_vad/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <vector>

namespace transcribe::silero_vad {
namespace {

constexpr const char * kName = "silero_vad";

transcribe_status invalid(const char * reason) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid hparams: %s", kName, reason);
    return TRANSCRIBE_ERR_GGUF;
}

// The length must match exactly because out is a fixed array of n elements. Nothing is written to
// it on failure.
transcribe_status read_i32_array(const gguf_context * ctx, const char * key, int32_t * out, size_t n) {
    std::vector<int32_t> values;
    if (read_int32_array_kv(ctx, key, values) != KV_READ || values.size() != n) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kName, key, n);
        return TRANSCRIBE_ERR_GGUF;
    }
    for (size_t i = 0; i < n; ++i) out[i] = values[i];
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status validate(HParams & hp) {
    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft)
        return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    // With the context no longer than a frame, the context carried to the next frame comes
    // entirely from the newest samples.
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
        hp.context_samples > hp.frame_samples)
        return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    hp.n_freq = hp.n_fft / 2 + 1;
    // Rounds n_freq up to a multiple of 8. With n_fft 256 there are 129 bins, and (128 + 8) & ~7
    // gives 136.
    hp.n_freq_padded = (hp.n_fft / 2 + 8) & ~7;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    // The mirror in build_windows reads back to index window_samples - 1 - reflect_pad, which must
    // not fall below zero.
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples)
        return invalid("reflect_pad must be in [0, context + frame)");
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
    // decode_block asserts the multiple of 8.
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
        return invalid("lstm_hidden must be a positive multiple of 8");
    if (hp.encoder_channels[0] != hp.n_freq) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
    // Counts the whole windows that fit: (640 - 256) / 128 + 1 = 4 with the standard sizes.
    hp.stft_frames = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    int32_t steps = hp.stft_frames;
    for (int k = 0; k < 4; ++k) {
        if (hp.encoder_channels[k + 1] < 1 || hp.encoder_channels[k + 1] > 4096 || hp.encoder_strides[k] < 1)
            return invalid("encoder channels and strides must be positive");
        // This is the output length of a width-3 convolution padded by one on each side. Strides
        // 1, 2, 2, 1 take 4 steps to 4, 2, 1 and 1.
        steps = (steps - 1) / hp.encoder_strides[k] + 1;
        hp.encoder_steps[k] = steps;
    }
    // The LSTM takes one input vector per audio frame, so no time axis may remain after the last
    // layer.
    if (hp.encoder_steps[3] != 1) return invalid("the encoder must end on a single time step");
    return TRANSCRIBE_OK;
}

// Validation comes last in the chain because it needs both arrays as well as the scalar values.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return KvReader(ctx, kName)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .u32("stt.frontend.n_fft", hp.n_fft)
        .u32("stt.frontend.hop_length", hp.hop_length)
        .u32("stt.vad.frame_samples", hp.frame_samples)
        .u32("stt.silero_vad.context_samples", hp.context_samples)
        .u32("stt.silero_vad.reflect_pad", hp.reflect_pad)
        .u32("stt.silero_vad.lstm_hidden", hp.lstm_hidden)
        .then([&] { return read_i32_array(ctx, "stt.silero_vad.encoder_channels", hp.encoder_channels, 5); })
        .then([&] { return read_i32_array(ctx, "stt.silero_vad.encoder_strides", hp.encoder_strides, 4); })
        .then([&] { return validate(hp); })
        .status();
}

HParams standard_hparams() {
    HParams hp;
    const int32_t channels[5] = {129, 128, 64, 64, 128};
    const int32_t strides[4] = {1, 2, 2, 1};
    for (int k = 0; k < 5; ++k) hp.encoder_channels[k] = channels[k];
    for (int k = 0; k < 4; ++k) hp.encoder_strides[k] = strides[k];
    // Called for the derived sizes; the defaults and the arrays above satisfy its checks.
    validate(hp);
    return hp;
}

}  // namespace transcribe::silero_vad
