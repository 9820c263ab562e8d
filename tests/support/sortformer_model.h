// Synthetic Sortformer diariser files: every key the family reads and every
// tensor of its schema, at a small or the production size, standalone or
// under a tensor-name prefix inside another model's file.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct SortformerSpec {
    uint32_t max_speakers = 4;
    uint32_t enc_layers = 1;
    uint32_t d_model = 16;
    uint32_t n_heads = 2;
    uint32_t d_ff = 32;
    uint32_t conv_kernel = 3;
    uint32_t sub_channels = 4;
    uint32_t tf_layers = 1;
    uint32_t tf_d_model = 8;
    uint32_t tf_n_heads = 2;
    uint32_t tf_d_ff = 16;
    uint32_t num_mels = 16;
    uint32_t hop_length = 160;
    uint32_t n_fft = 512;
    uint32_t win_length = 400;
    // Stream keys of the file.
    uint32_t chunk_len = 6;
    uint32_t spkcache_len = 12;
    uint32_t fifo_len = 4;
    uint32_t spkcache_update_period = 6;
    std::string normalize = "per_feature";
    float weight_scale = 0.1f;
    // Non-empty: a single-speaker head of zero weights with these biases, so
    // every frame gets sigmoid(bias) whatever the audio.
    std::vector<float> head_bias;
    std::string prefix;                      // before every tensor name; no architecture key when set
    ggml_type matrix_type = GGML_TYPE_F32;   // of every weight matrix
    std::map<std::string, ggml_type> types;  // single tensors stored otherwise (name without prefix)
    std::set<std::string> omit;              // tensors left out (name without prefix)

    // The released model's geometry (about 115 M parameters).
    static SortformerSpec production();
};

// Writes the keys and tensors into w (keys can be changed or removed after).
void write_sortformer(GgufWriter & w, const SortformerSpec & spec);
// The same straight into a file; returns its path.
std::filesystem::path write_sortformer(const SortformerSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
