// MedASR hyper-parameters: every stt.medasr.* and stt.frontend.* key of a
// model file, checked as they are read, and the timing they imply.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::medasr {

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;      // d
    int32_t n_heads = 0;     // H; the head size is d / H
    int32_t n_kv_heads = 0;  // kept; keys and values use H heads too
    int32_t head_dim = 0;    // kept
    int32_t intermediate = 0;
    std::string hidden_act;  // kept; the feed-forward activation is SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f;  // stream and module weights of the residuals
    float ff_residual_w0 = 1.0f, ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;  // the rotary context; longer audio draws a warning
    float batch_norm_momentum = 0.0f;  // kept
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;  // input width of the first dense layer
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;  // S
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;  // kept; the front end's are fixed
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF with the reason logged on the first bad key or
// rule.
transcribe_status read_medasr_hparams(const gguf_context * ctx, MedAsrHParams & hp);

// Milliseconds of audio per encoder frame: hop x stride^layers x 1000 / rate
// (rounded down; a stride or layer count below 1 counts as 4 in all), 0 for
// a hop or rate below 1.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp);
// What the rotary context covers, in milliseconds; 0 (no limit) when unknown.
int64_t medasr_max_audio_ms(const MedAsrHParams & hp);

// Encoder frames of t mel frames: two valid convolutions of the subsampling kernel and stride.
int32_t encoder_frames(const MedAsrHParams & hp, int32_t t);
// The fewest mel frames that give one encoder frame.
int32_t fewest_mel_frames(const MedAsrHParams & hp);

}  // namespace transcribe::medasr
