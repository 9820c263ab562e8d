// Graph builders for SAN-M encoder layers: self-attention whose values also
// feed an FSMN memory (a depthwise convolution over time), a ReLU
// feed-forward, the block with and without the residual around its
// attention, and the host table of sinusoidal positions such encoders add to
// their input. Activations are [d, T, B]; nothing is computed here.
// Geometry errors give a null tensor and a line on standard error; callers
// turn null into a failed run.
#pragma once

#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::sanm {

// One block's weights; a bias marked optional may be null.
struct SanmBlockView {
    ggml_tensor * norm1_w, * norm1_b;  // [d_in], bias optional
    ggml_tensor * qkv_w, * qkv_b;      // [d_in, 3d], [3d]: query, key, value rows in that order
    ggml_tensor * out_w, * out_b;      // [d, d], [d]
    ggml_tensor * fsmn_w;              // [K, 1, d], one filter per channel
    ggml_tensor * norm2_w, * norm2_b;  // [d], bias optional
    ggml_tensor * ff1_w, * ff1_b;      // [d, d_ff], [d_ff]
    ggml_tensor * ff2_w, * ff2_b;      // [d_ff, d], [d]
};

struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d_model = 0;           // attention width d
    uint32_t kernel_size = 0;      // FSMN K, odd
    uint8_t reserved[4] = {};
    ggml_tensor * att_mask = nullptr;    // added to the scores [T, T, H, B]; broadcast where it has size 1
    ggml_tensor * frame_mask = nullptr;  // multiplied into the FSMN input [d, T, B]; broadcast likewise
    bool flash_attn = false;             // used only without an attention mask
};

// ggml_norm with epsilon 1e-12, times the weight (+ the bias).
ggml_tensor * sv_layer_norm(const Graph & g, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);
// v plus its depthwise memory over time (stride 1, (K - 1) / 2 frames of
// zeros on each side, the frame mask applied to the memory's input).
ggml_tensor * fsmn_branch(const Graph & g, ggml_tensor * v, ggml_tensor * kernel, uint32_t kernel_size,
                          ggml_tensor * frame_mask);
// Multi-head self-attention of x plus the FSMN memory of its values.
ggml_tensor * sanm_attention(const Graph & g, ggml_tensor * x, const SanmBlockView & view,
                             const SanmBlockParams & params);
// W2 * ReLU(W1 * x + b1) + b2.
ggml_tensor * sanm_ffn(const Graph & g, ggml_tensor * x, const SanmBlockView & view);
// x + attention(norm1(x)), then that plus ffn(norm2(that)); input width d.
ggml_tensor * sanm_block_residual(const Graph & g, ggml_tensor * x, const SanmBlockView & view,
                                  const SanmBlockParams & params);
// a = attention(norm1(x)) without the residual (the width changes from d_in
// to d), then a + ffn(norm2(a)).
ggml_tensor * sanm_block_projection(const Graph & g, ggml_tensor * x, const SanmBlockView & view,
                                    const SanmBlockParams & params);

// positions rows of width floats: row p holds sin((p + 1) * e_i) in column i
// and cos((p + 1) * e_i) in column width / 2 + i, e_i = 10000^(-i / (width /
// 2 - 1)); an odd last column is 0, and the whole table is 0 below width 4.
void build_sinusoidal_pe(std::vector<float> & out, int width, int positions);

}  // namespace transcribe::sanm
