// The tensors of one Granite Conformer block in a synthetic file, in file
// order: random weights, norm weights and variances near 1.
#pragma once

#include "support/model_tensors.h"

#include <cstdint>
#include <string>

namespace orvel::test {

struct GraniteBlockSizes {
    int64_t hidden = 0;     // E
    int64_t ff_width = 0;   // E Fm
    int64_t heads = 0;
    int64_t head_dim = 0;
    int64_t max_pos_emb = 0;  // P: 2P + 1 position rows
    int64_t channels = 0;   // E X
    int64_t kernel = 0;
    std::string sub = ".";  // between a module and its part: "attn.q" or "attn_q"
    ggml_type matrix = GGML_TYPE_F32;
};

// "enc.blocks.<i>." and its parts.
void add_granite_block(ModelTensors & t, int i, const GraniteBlockSizes & s);

}  // namespace orvel::test
