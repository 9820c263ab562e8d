// Synthetic Nemotron-3 diariser files: every key the family reads and every
// tensor of its schema, at a chosen (small or production) size.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace orvel::test {

struct NemotronSpec {
    uint32_t max_speakers = 4;
    uint32_t n_layers = 2;
    uint32_t d_model = 32;
    uint32_t n_heads = 4;
    uint32_t d_ff = 64;
    uint32_t head_d_model = 16;
    uint32_t num_mels = 16;
    uint32_t subsampling_factor = 8;
    uint32_t upsample_factor = 8;
    uint32_t hop_length = 160;
    uint32_t n_fft = 512;
    uint32_t win_length = 400;
    // Stream defaults of the file.
    uint32_t spkcache_len = 16;
    uint32_t fifo_len = 6;
    uint32_t chunk_len = 6;
    uint32_t chunk_right_context = 2;
    uint32_t spkcache_update_period = 6;
    std::string normalize = "per_feature";
    float weight_scale = 0.1f;
    std::vector<float> head_bias;             // max_speakers values; empty = random
    std::map<std::string, ggml_type> types;  // tensors stored other than F32
    std::set<std::string> omit;              // tensors left out
};

// Writes the keys and tensors into w (keys can be changed or removed after).
void write_nemotron(GgufWriter & w, const NemotronSpec & spec);
// The same straight into a file; returns its path.
std::filesystem::path write_nemotron(const NemotronSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
