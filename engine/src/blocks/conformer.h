// Graph builders for the Conformer encoder layer shared by the families:
// layer norm, macaron feed-forward, convolution module, relative-position
// attention (full, limited-context, chunked, with streaming caches) and the
// whole block. They only add nodes to the graph they are given (its layer
// norms use its epsilon); nothing is computed.
// Activations are [d, T, B] (channel fastest); the convolution module works
// on [T, d, B] inside. Geometry errors give a null tensor and a line on
// standard error; callers turn null into a failed run.
#pragma once

#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>

namespace transcribe::conformer {

// The weights of one block; a slot may be null only where marked optional.
struct BlockView {
    ggml_tensor * ff1_norm_w, * ff1_norm_b;  // [d]; bias optional
    ggml_tensor * ff1_w1, * ff1_b1;          // [d, d_ff], [d_ff] optional
    ggml_tensor * ff1_w2, * ff1_b2;          // [d_ff, d], [d] optional
    ggml_tensor * attn_norm_w, * attn_norm_b;
    ggml_tensor * q_w, * q_b;                // [d, d], [d] optional
    ggml_tensor * k_w, * k_b;
    ggml_tensor * v_w, * v_b;
    ggml_tensor * out_w, * out_b;
    ggml_tensor * pos_w;                     // [d, d], no bias
    ggml_tensor * pos_bias_u, * pos_bias_v;  // [head_dim, heads]
    ggml_tensor * conv_norm_w, * conv_norm_b;
    ggml_tensor * pw1_w, * pw1_b;            // [d, 2d] or [1, d, 2d], [2d] optional
    ggml_tensor * dw_w, * dw_b;              // [kernel, 1, d], [d] optional
    ggml_tensor * pw2_w, * pw2_b;            // [d, d] or [1, d, d], [d] optional
    ggml_tensor * bn_scale, * bn_shift;      // folded batch norm, [d]
    ggml_tensor * conv_ln_w, * conv_ln_b;    // used instead of the batch norm when asked
    ggml_tensor * ff2_norm_w, * ff2_norm_b;
    ggml_tensor * ff2_w1, * ff2_b1;
    ggml_tensor * ff2_w2, * ff2_b2;
    ggml_tensor * final_norm_w, * final_norm_b;  // optional
};

// Cast keys and values to F16 for flash attention unless the key weight is F32.
constexpr uint32_t kKvCastAuto = 44;
// Convolution norm kind: layer norm over channels; any other value is the folded batch norm.
constexpr uint32_t kConvLayerNorm = 1;

struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t kernel_size = 0;
    uint32_t kv_cast_type = 0;  // 0 no cast, a ggml type, or kKvCastAuto
    bool flash_attn = false;
    bool direct_pw = false;  // pointwise convolutions as matrix products
    uint8_t reserved = 0;
    bool direct_dw = false;  // depthwise convolution by the direct kernel
    // Both >= 0: limited context, scored on the first left + right + 1 rows of
    // the position table (row 0 the relative position +left).
    int32_t att_context_left = -1, att_context_right = -1;
    int32_t att_mode = 0;                                   // 1 adds att_mask to the position scores
    int32_t chunk_len = 0, chunk_left_pad = 0, window_len = 0;  // chunk_len > 0: chunked attention
    ggml_tensor * att_mask = nullptr;  // mode 1: [T_kv, T_q, 1 or heads, B]; chunked: [N, L, 1 or heads, B * chunks]
    ggml_tensor * att_bias = nullptr;  // added to the position scores like the mask
    int32_t conv_pad_left = -1, conv_pad_right = -1;  // either < 0: symmetric (kernel - 1) / 2
    ggml_tensor * conv_frame_mask = nullptr;           // T x B values: 1 valid, 0 padding
    uint32_t conv_norm_kind = 0;
    // Streaming caches, time along the second dimension ([d, C, B]) except
    // the convolution cache ([P_left, d, B]).
    ggml_tensor * attn_cache_in = nullptr, * attn_cache_out = nullptr;
    ggml_tensor * conv_cache_in = nullptr, * conv_cache_out = nullptr;
    ggml_tensor * k_cache_in = nullptr, * v_cache_in = nullptr;
    ggml_tensor * k_cache_out = nullptr, * v_cache_out = nullptr;
    ggml_tensor * pos_proj = nullptr;  // precomputed Wpos * pos_emb
    ggml_cgraph * graph = nullptr;     // receives the cache updates
};

struct BlockObserver {
    void (*callback)(void * user, const char * stage, ggml_tensor * t) = nullptr;
    void * user = nullptr;
};

// x + 0.5 * (W2 * SiLU(W1 * LN(x) + b1) + b2)
ggml_tensor * macaron_ff_residual(const Graph & g, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2);

// Convolutions with the im2col kept in single precision (or the direct kernel).
// conv_2d: kernel [KW, KH, IC, OC], input [W, H, IC, N] -> [OW, OH, OC, N].
ggml_tensor * conv_2d_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                          int p1, int d0, int d1);
// conv_1d: kernel [K, IC, OC], input [L, IC, N] -> [OL, OC, N].
ggml_tensor * conv_1d_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0, int d0);
// Depthwise 2-D: kernel [KW, KH, 1, C], input [W, H, C, N] -> [OW, OH, C, N].
ggml_tensor * conv_2d_dw_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                             int p1, int d0, int d1);
ggml_tensor * conv_2d_dw_direct_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                                    int p0, int p1, int d0, int d1);
// Depthwise 1-D: kernel [K, 1, C], input [T, C, B] -> [OL, C, B].
ggml_tensor * conv_1d_dw_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0, int d0);
// x * scale + shift over the channels of [W, C, ...].
ggml_tensor * fused_batch_norm(const Graph & g, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);
// x + bias over the channels of [W, H, C, N]; no bias, no change.
ggml_tensor * add_conv_bias(const Graph & g, ggml_tensor * x, ggml_tensor * bias);

bool resolve_conv_direct(const char * force_var, const char * disable_var, bool fallback);
bool detect_direct_pw(const char * backend_name);

// The convolution module of h [d, T, B], without the residual.
ggml_tensor * conv_module(const Graph & g, ggml_tensor * h, const BlockView & view, const BlockParams & params);
// Relative-position attention without the residual. query_src (when not x)
// gives the queries and x the keys and values; keys and values (both given)
// are already projected. Null on a geometry error.
ggml_tensor * rel_pos_mhsa(const Graph & g, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, ggml_tensor * query_src = nullptr, ggml_tensor * keys = nullptr,
                           ggml_tensor * values = nullptr);
// Transformer-XL shift of x [A, B, C, D].
ggml_tensor * rel_shift(const Graph & g, ggml_tensor * x);
// The whole block; null when the attention's geometry is wrong.
ggml_tensor * build_conformer_block(const Graph & g, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                                    const BlockParams & params, const BlockObserver * observer = nullptr);

}  // namespace transcribe::conformer
