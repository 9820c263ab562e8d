// The tensors of a FastConformer encoder as Parakeet files and the Sortformer
// diariser store them: the subsampling front and one block per layer, names
// enc.pre_encode.* and enc.blocks.<i>.<suffix>. Each family binds them with its
// own checks and messages.
#pragma once

#include "base/internal.h"
#include "base/tensor_binder.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"

#include <ggml.h>

#include <vector>

namespace transcribe::fast_conformer {

struct Block {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr, * attn_k_b = nullptr;
    ggml_tensor * attn_v_w = nullptr, * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * attn_pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr, * conv_dw_b = nullptr;
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    ggml_tensor * conv_bn_w = nullptr, * conv_bn_b = nullptr;  // the layer norm's weights too
    ggml_tensor * conv_bn_mean = nullptr, * conv_bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;

    conformer::BlockView view() const;
};

struct Encoder {
    ggml_tensor * pre_conv0_w = nullptr, * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr, * pre_conv2_b = nullptr;
    ggml_tensor * pre_conv3_w = nullptr, * pre_conv3_b = nullptr;
    ggml_tensor * pre_conv5_w = nullptr, * pre_conv5_b = nullptr;
    ggml_tensor * pre_conv6_w = nullptr, * pre_conv6_b = nullptr;
    ggml_tensor * pre_out_w = nullptr, * pre_out_b = nullptr;
    std::vector<Block> blocks;

    conformer::PreEncodeView pre_encode() const;
};

// The subsampling front's tensors: kernels F32 or F16 ([3, 3, 1, C] for the
// first and depthwise ones, [1, 1, C, C] pointwise), F32 biases [C], the
// output linear a matrix [flat, d] and its F32 bias.
void bind_pre_encode(weights::Binder & bind, Encoder & e, int64_t channels, int64_t flat, int64_t d);

}  // namespace transcribe::fast_conformer
