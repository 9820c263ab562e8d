// The Silero voice-activity detector's hyper-parameters: what the file says
// and the sizes derived from it.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>

namespace transcribe::silero_vad {

struct HParams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    int32_t encoder_channels[5] = {};
    int32_t encoder_strides[4] = {};
    int32_t lstm_hidden = 128;
    // Derived by validate().
    int32_t n_freq = 0;
    int32_t n_freq_padded = 0;  // both STFT halves start on rows aligned to 8
    int32_t window_samples = 0;
    int32_t padded_samples = 0;
    int32_t stft_frames = 0;
    int32_t encoder_steps[4] = {};
};

// The keys of the file, then validate(): TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);
// Checks the values and sets the derived sizes: TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF with the reason logged.
transcribe_status validate(HParams & hp);
// The sizes of the published model (channels, strides, derived values).
HParams standard_hparams();

}  // namespace transcribe::silero_vad
