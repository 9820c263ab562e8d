// Synthetic SAVA files: every key and tensor of the family at a small size
// (or a production one), Mamba and attention layers mixed in the trunk.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct SavaAttnSpec {
    uint32_t num_heads = 4;
    uint32_t num_kv_heads = 2;
    uint32_t sliding_window = 6;
    bool xsa = true;
    float xsa_alpha = 0.7f;
};

struct SavaSpec {
    uint32_t n_fft = 32;
    uint32_t hop_length = 16;
    uint32_t num_mels = 4;
    uint32_t frame_samples = 32;
    uint32_t hidden = 16;
    uint32_t ffn = 24;
    std::vector<std::string> layers = {"mamba", "attention", "mamba"};
    uint32_t expand = 2;
    uint32_t mamba_head_dim = 8;
    uint32_t state_size = 4;
    uint32_t groups = 2;
    uint32_t conv_kernel = 4;
    uint32_t head_dim = 4;
    SavaAttnSpec attn;
    uint32_t vad_hidden = 12;
    uint32_t vad_ffn = 16;
    SavaAttnSpec vad_attn = {2, 1, 3, false, 1.0f};
    uint32_t turn_hidden = 12;
    uint32_t turn_ffn = 16;
    SavaAttnSpec turn_attn = {2, 2, 5, true, 1.0f};
    std::vector<int32_t> horizons = {0, 4, 8};
    uint32_t vad_embed = 4;
    uint32_t lookahead = 2;
    float no_speech_logit = -3.0f;
    float weight_scale = 0.3f;
    std::set<std::string> omit;  // tensors left out
};

// The hyper-parameter keys alone.
void write_sava_keys(GgufWriter & w, const SavaSpec & spec);
// The keys and every tensor.
void write_sava(GgufWriter & w, const SavaSpec & spec);

}  // namespace orvel::test
