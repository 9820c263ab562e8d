// ECAPA-TDNN language identifier hyper-parameters: the stt.frontend.* and
// stt.ecapa_tdnn.* keys of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::ecapa_tdnn {

// Stage 0 is the first convolution, 1-3 the SE-Res2Net blocks, 4 the aggregation.
inline constexpr int k_stages = 5;
inline constexpr int k_res2net_scale = 8;

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::vector<int32_t> channels;
    std::vector<int32_t> kernel_sizes;
    std::vector<int32_t> dilations;
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;  // set from the label table

    // The reflection padding of stage s: d * (k - 1) / 2.
    int32_t padding(int s) const { return dilations[s] * (kernel_sizes[s] - 1) / 2; }
    // The im2col row length of the first layer: k0 * num_mels rounded up to 32.
    int64_t im2col_width() const { return (int64_t{kernel_sizes[0]} * num_mels + 31) / 32 * 32; }
};

// An int32 array of exactly n entries: TRANSCRIBE_ERR_GGUF with the reason logged under `name`.
transcribe_status read_required_i32_array_kv(const gguf_context * ctx, const char * key, size_t n, const char * name,
                                             std::vector<int32_t> & out);

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing key or a
// value the encoder does not support.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);

}  // namespace transcribe::ecapa_tdnn
