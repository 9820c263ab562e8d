// The Moonshine weight tensors both Moonshine families bind alike: the
// encoder and decoder blocks, and the rest of the offline model's tensors.
#pragma once

#include "base/internal.h"
#include "base/tensor_binder.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::moonshine {

struct MoonshineEncBlock {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_k_w = nullptr, * attn_v_w = nullptr, * attn_out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr, * fc2_w = nullptr, * fc2_b = nullptr;
};

struct MoonshineDecBlock {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * self_q_w = nullptr, * self_k_w = nullptr, * self_v_w = nullptr, * self_out_w = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * cross_q_w = nullptr, * cross_k_w = nullptr, * cross_v_w = nullptr, * cross_out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;  // [d, 2 x ffn]: value rows, then gate rows
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
};

struct MoonshineWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr, * conv2_b = nullptr;
    ggml_tensor * conv_norm_w = nullptr, * conv_norm_b = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm_w = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

// Layer i's tensors, "enc.blocks.%d.*" and "dec.blocks.%d.*", bound in file
// order; the attention of an encoder block is `width` wide. The streaming
// sibling names and shapes its blocks alike.
void bind_encoder_block(weights::Binder & bind, int i, int64_t d, int64_t width, int64_t ffn, MoonshineEncBlock & b);
void bind_decoder_block(weights::Binder & bind, int i, int64_t d, int64_t ffn, MoonshineDecBlock & b);

}  // namespace transcribe::moonshine
