// Granite Speech 5 CTC hyper-parameters: every stt.granite5_ctc.* and
// stt.frontend.* key of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite5_ctc {

struct Granite5CtcHParams {
    std::string variant;

    int32_t n_layers = 0;
    int32_t hidden = 0;        // d
    int32_t n_heads = 0;       // H
    int32_t head_dim = 0;      // Dh
    int32_t intermediate = 0;  // feed-forward width
    int32_t input_dim = 0;     // width of one stacked encoder input row
    int32_t output_dim = 0;    // CTC classes V
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;  // the convolution module works on expansion * d channels
    int32_t context_size = 0;    // attention block length r
    int32_t max_pos_emb = 0;     // P: the relative position table has 2P + 1 rows
    int32_t self_cond_layer = 0;  // 0: no self-conditioning

    std::vector<int32_t> subsample_layers;  // ascending; the sequence is halved after each

    int32_t blank_id = 0;

    std::string frontend_type;

    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;

    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;

    float dither = 0.0f;  // kept; the features apply no dither
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;  // kept; the features apply no such floor
    int32_t stack_factor = 0;

    int64_t conv_channels() const { return int64_t{conv_expansion} * hidden; }
    bool subsamples_after(int32_t layer) const;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF with the reason logged on the first bad key or
// rule.
transcribe_status read_granite5_ctc_hparams(const gguf_context * ctx, Granite5CtcHParams & hp);

}  // namespace transcribe::granite5_ctc
