// The Conformer block of the Granite encoders: macaron feed-forward, Shaw
// block-local attention, a gated depthwise convolution module with its batch
// norm folded into one scale and shift, a second feed-forward and a closing
// layer norm. Binding by the names a family's files use, the graph of one
// block, and the host tables of the attention (position rows, block masks).
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "base/tensor_binder.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::granite_block {

struct BlockWeights {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_in_w = nullptr, * ff1_in_b = nullptr;
    ggml_tensor * ff1_out_w = nullptr, * ff1_out_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;
    ggml_tensor * attn_kv_w = nullptr;  // keys first, then values
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * attn_rel_pos = nullptr;  // [Dh, 2P + 1]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;  // [1, E, 2 E X]
    ggml_tensor * conv_dw_w = nullptr;                           // [K, 1, E X]
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load, not in the file
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;  // [1, E X, E]
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_in_w = nullptr, * ff2_in_b = nullptr;
    ggml_tensor * ff2_out_w = nullptr, * ff2_out_b = nullptr;
    ggml_tensor * norm_post_w = nullptr, * norm_post_b = nullptr;
};

// The block's sizes and how the file names what differs between families.
struct BlockShape {
    int64_t hidden = 0;        // E
    int64_t ff_width = 0;      // the feed-forward's inner width
    int64_t n_heads = 0;       // Ha
    int64_t head_dim = 0;      // Dh
    int64_t pos_rows = 0;      // rows of the position table, 2P + 1
    int64_t conv_channels = 0;  // E X
    int64_t kernel = 0;        // K
    const char * prefix = "enc.blocks.%d.";
    const char * sub = ".";     // between a module and its part: "attn.q" or "attn_q"
    const char * ff_in = "up";  // "ff1<sub><ff_in>.weight"
    const char * ff_out = "down";
    const char * post_norm = "norm_post";
};

// The shape of a family whose hyper-parameters name the encoder's sizes
// enc_hidden, enc_ff_mult, enc_n_heads, enc_head_dim, enc_max_pos_emb,
// enc_conv_kernel and conv_channels().
template <class HParams>
BlockShape block_shape(const HParams & hp) {
    BlockShape s;
    s.hidden = hp.enc_hidden;
    s.ff_width = int64_t{hp.enc_hidden} * hp.enc_ff_mult;
    s.n_heads = hp.enc_n_heads;
    s.head_dim = hp.enc_head_dim;
    s.pos_rows = 2 * int64_t{hp.enc_max_pos_emb} + 1;
    s.conv_channels = hp.conv_channels();
    s.kernel = hp.enc_conv_kernel;
    return s;
}

// Every tensor of block i in file order, through the binder's checks.
void bind_block(weights::Binder & bind, const BlockShape & shape, int i, BlockWeights & b);

// The folded scale and shift of every block: F32 tensors of `channels` values in a context and a buffer of their own on
// `backend`. TRANSCRIBE_OK, or TRANSCRIBE_ERR_OUT_OF_MEMORY logged as "<family>: BatchNorm-fusion context|buffer
// allocation failed ...".
transcribe_status fold_block_norms(std::vector<BlockWeights> & blocks, int64_t channels, ggml_backend_t backend,
                                   const char * family, ggml_context_ptr & ctx, ggml_backend_buffer_t & buffer);

// Depthwise convolution of [T, C, B] along time with a [K, 1, C] kernel, its
// padding the family's.
using DepthwiseConv = ggml_tensor * (*)(const Graph & g, ggml_tensor * kernel, ggml_tensor * input);
// Stride 1, (K - 1) / 2 zero frames at each end.
ggml_tensor * same_depthwise(const Graph & g, ggml_tensor * kernel, ggml_tensor * input);

// The attention's inputs over the utterance's T frames in nb blocks of C.
struct AttnInputs {
    ggml_tensor * pos_rows = nullptr;  // I32 [2C - 1]
    ggml_tensor * mask = nullptr;      // F32 [C, C, 1, nb]
    ggml_tensor * zero_pad = nullptr;  // F32 [E, nb C - T]; null when C divides T
    int32_t block = 0;
    int32_t n_blocks = 0;
    int32_t frames = 0;
};

// The running sum after each of the block's first four modules, for a
// family that dumps them.
struct BlockStages {
    ggml_tensor * post_ff1 = nullptr;
    ggml_tensor * post_attn = nullptr;
    ggml_tensor * post_conv = nullptr;
    ggml_tensor * post_ff2 = nullptr;
};

// One block over x [E, T]; null (logged) when the attention does not fit.
// `stages`, when given, receives the inner sums.
ggml_tensor * build_block(const Graph & g, ggml_tensor * x, const BlockWeights & b, const BlockShape & shape,
                          const AttnInputs & attn, DepthwiseConv depthwise = same_depthwise,
                          BlockStages * stages = nullptr);

// Entry k is P + C - 1 - k: the table row of distance C - 1 - k.
std::vector<int32_t> pos_rows(int32_t block, int32_t max_pos);
// C x C zeros, with -inf in columns r.. of every row when 0 < r < C.
std::vector<float> last_block_mask(int32_t block, int32_t r);
// nb masks: zeros, the last one last_block_mask(C, r).
std::vector<float> block_masks(int32_t block, int32_t n_blocks, int32_t r);

}  // namespace transcribe::granite_block
