/*
 * Binds a Conformer block's tensors, folds its batch norm, adds the block to a ggml graph and
 * fills the attention's host tables. The order matters: bind_block sets the weight pointers,
 * fold_block_norms needs their loaded data and creates bn_scale and bn_shift, and build_block
 * reads both through conv_module. The sequence stays [hidden, frames] between modules; only the
 * convolution turns it time-first. pos_rows and the mask functions touch no graph and return plain
 * vectors.
 */
#include "blocks/granite_block.h"

#include "base/log.h"
#include "blocks/conformer.h"
#include "blocks/folded_batch_norm.h"
#include "blocks/shaw_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace transcribe::granite_block {
namespace {

// The transpose alone is a strided view; ggml_cont copies it into contiguous memory, which
// ggml_reshape needs.
ggml_tensor * swap01(ggml_context * ctx, ggml_tensor * x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// The gated, depthwise-convolved and projected sequence, without the residual.
ggml_tensor * conv_module(const Graph & g, ggml_tensor * x, const BlockWeights & b, const BlockShape & s,
                          DepthwiseConv depthwise) {
    ggml_context * ctx = g.ctx;
    const int64_t c = s.conv_channels, t = x->ne[1];
    // A kernel of width 1 is a matrix product per frame, so [1, E, 2C] is read as [E, 2C] and
    // applied while x is still [E, T], without a transpose.
    ggml_tensor * pw1 = ggml_reshape_2d(ctx, b.conv_pw1_w, s.hidden, 2 * c);
    ggml_tensor * both = g.linear(pw1, g.norm(x, b.norm_conv_w, b.norm_conv_b), b.conv_pw1_b);  // [2C, T]
    // Both halves are views into the same rows: the step between frames stays that of the full 2C
    // row, and the gate starts C values in. With C = 4, values 0..3 are gated by 4..7.
    ggml_tensor * value = ggml_view_2d(ctx, both, c, t, both->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(ctx, both, c, t, both->nb[1], static_cast<size_t>(c) * both->nb[0]);
    ggml_tensor * u = swap01(ctx, ggml_mul(ctx, value, ggml_sigmoid(ctx, gate)));  // [T, C]
    ggml_tensor * y = depthwise(g, b.conv_dw_w, ggml_reshape_3d(ctx, u, t, c, 1));
    y = ggml_silu(ctx, conformer::fused_batch_norm(g, y, b.bn_scale, b.bn_shift));
    ggml_tensor * pw2 = ggml_reshape_2d(ctx, b.conv_pw2_w, c, s.hidden);
    return g.linear(pw2, swap01(ctx, ggml_reshape_2d(ctx, y, y->ne[0], c)), b.conv_pw2_b);
}

}  // namespace

void bind_block(weights::Binder & bind, const BlockShape & s, int i, BlockWeights & b) {
    const int64_t d = s.hidden, f = s.ff_width, hd = s.n_heads * s.head_dim, c = s.conv_channels;
    char p[64];
    std::snprintf(p, sizeof p, s.prefix, i);
    const auto vec = [&](ggml_tensor *& slot, int64_t n, const std::string & part) {
        bind(slot, weights::f32_only, {n}, "%s%s", p, part.c_str());
    };
    const auto mat = [&](ggml_tensor *& slot, int64_t in, int64_t out, const std::string & part) {
        bind(slot, weights::matrix_types, {in, out}, "%s%s", p, part.c_str());
    };
    const auto conv = [&](ggml_tensor *& slot, std::vector<int64_t> ne, const std::string & part) {
        bind(slot, weights::f32_or_f16, ne, "%s%s", p, part.c_str());
    };
    const std::string sub = s.sub, in = s.ff_in, out = s.ff_out;
    const std::string ff1 = "ff1" + sub, ff2 = "ff2" + sub, attn = "attn" + sub, cv = "conv" + sub;
    vec(b.norm_ff1_w, d, "norm_ff1.weight");
    vec(b.norm_ff1_b, d, "norm_ff1.bias");
    mat(b.ff1_in_w, d, f, ff1 + in + ".weight");
    vec(b.ff1_in_b, f, ff1 + in + ".bias");
    mat(b.ff1_out_w, f, d, ff1 + out + ".weight");
    vec(b.ff1_out_b, d, ff1 + out + ".bias");
    vec(b.norm_attn_w, d, "norm_attn.weight");
    vec(b.norm_attn_b, d, "norm_attn.bias");
    mat(b.attn_q_w, d, hd, attn + "q.weight");
    mat(b.attn_kv_w, d, 2 * hd, attn + "kv.weight");
    mat(b.attn_out_w, hd, d, attn + "out.weight");
    vec(b.attn_out_b, d, attn + "out.bias");
    mat(b.attn_rel_pos, s.head_dim, s.pos_rows, attn + "rel_pos_emb.weight");
    vec(b.norm_conv_w, d, "norm_conv.weight");
    vec(b.norm_conv_b, d, "norm_conv.bias");
    conv(b.conv_pw1_w, {1, d, 2 * c}, cv + "pointwise1.weight");
    vec(b.conv_pw1_b, 2 * c, cv + "pointwise1.bias");
    conv(b.conv_dw_w, {s.kernel, 1, c}, cv + "depthwise.weight");
    vec(b.bn_w, c, cv + "bn.weight");
    vec(b.bn_b, c, cv + "bn.bias");
    vec(b.bn_mean, c, cv + "bn.running_mean");
    vec(b.bn_var, c, cv + "bn.running_var");
    conv(b.conv_pw2_w, {1, c, d}, cv + "pointwise2.weight");
    vec(b.conv_pw2_b, d, cv + "pointwise2.bias");
    vec(b.norm_ff2_w, d, "norm_ff2.weight");
    vec(b.norm_ff2_b, d, "norm_ff2.bias");
    mat(b.ff2_in_w, d, f, ff2 + in + ".weight");
    vec(b.ff2_in_b, f, ff2 + in + ".bias");
    mat(b.ff2_out_w, f, d, ff2 + out + ".weight");
    vec(b.ff2_out_b, d, ff2 + out + ".bias");
    const std::string post = s.post_norm;
    vec(b.norm_post_w, d, post + ".weight");
    vec(b.norm_post_b, d, post + ".bias");
}

// The bound norms must already hold their data. An empty list returns early and leaves ctx and
// buffer as they were; otherwise ctx owns the tensor headers, while buffer is a raw handle that
// the caller has to free.
transcribe_status fold_block_norms(std::vector<BlockWeights> & blocks, int64_t channels, ggml_backend_t backend,
                                   const char * family, ggml_context_ptr & ctx, ggml_backend_buffer_t & buffer) {
    if (blocks.empty()) return TRANSCRIBE_OK;
    ctx.reset(ggml_init(ggml_init_params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!ctx)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "%s: BatchNorm-fusion context allocation failed \u2014 out of memory.", family);
    // Every tensor has to exist before the allocation below, which places only what the context
    // holds at that moment.
    for (BlockWeights & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, channels);
        b.bn_shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, channels);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), backend);
    if (buffer == nullptr)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "%s: BatchNorm-fusion buffer allocation failed \u2014 out of memory.", family);
    std::vector<float> scale, shift;
    for (BlockWeights & b : blocks) {
        fold_batch_norm(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

// Keeps the length for an odd kernel: K = 15 pads 7 on each side, and T + 14 - 15 + 1 = T. An even
// K comes out one frame short and no longer fits the residual sum.
ggml_tensor * same_depthwise(const Graph & g, ggml_tensor * kernel, ggml_tensor * input) {
    return conformer::conv_1d_dw_f32(g, kernel, input, 1, static_cast<int>((kernel->ne[0] - 1) / 2), 1);
}

ggml_tensor * build_block(const Graph & g, ggml_tensor * x, const BlockWeights & b, const BlockShape & s,
                          const AttnInputs & attn, DepthwiseConv depthwise, BlockStages * stages) {
    ggml_context * ctx = g.ctx;
    BlockStages inner;
    x = inner.post_ff1 = conformer::macaron_ff_residual(g, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_in_w, b.ff1_in_b,
                                                        b.ff1_out_w, b.ff1_out_b);
    const granite_conformer::ShawAttnWeights weights{b.norm_attn_w,  b.norm_attn_b, b.attn_q_w, b.attn_kv_w,
                                                     b.attn_rel_pos, b.attn_out_w,  b.attn_out_b};
    const granite_conformer::ShawGeometry geometry{static_cast<int>(s.n_heads), static_cast<int>(s.head_dim),
                                                   attn.block, attn.n_blocks, attn.frames};
    ggml_tensor * a =
        granite_conformer::shaw_block_attn(g, x, attn.zero_pad, nullptr, attn.mask, weights, geometry, attn.pos_rows);
    // Passes the failure up before stages is written, so the caller's struct keeps its old
    // contents.
    if (a == nullptr) return nullptr;
    x = inner.post_attn = ggml_add(ctx, x, a);
    x = inner.post_conv = ggml_add(ctx, x, conv_module(g, x, b, s, depthwise));
    x = inner.post_ff2 = conformer::macaron_ff_residual(g, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_in_w, b.ff2_in_b,
                                                        b.ff2_out_w, b.ff2_out_b);
    if (stages != nullptr) *stages = inner;
    return g.norm(x, b.norm_post_w, b.norm_post_b);
}

// Block 3 and max_pos 5 give 7, 6, 5, 4, 3. Distances run from block - 1 down to 1 - block, so the
// clamp never bites; the rows stay inside the 2P + 1 table as long as max_pos is at least block -
// 1.
std::vector<int32_t> pos_rows(int32_t block, int32_t max_pos) {
    std::vector<int32_t> rows;
    for (int32_t k = 0; k + 1 < 2 * block; ++k) rows.push_back(max_pos + std::clamp(block - 1 - k, -block, block));
    return rows;
}

std::vector<float> last_block_mask(int32_t block, int32_t r) {
    const auto c = static_cast<size_t>(block);
    std::vector<float> mask(c * c, 0.0f);
    // r counts the columns left open. Returning zeros for r = 0 also avoids rows made wholly of
    // -inf, which a softmax turns into NaN.
    if (r <= 0 || r >= block) return mask;
    for (size_t row = 0; row < c; ++row)
        std::fill(mask.begin() + static_cast<ptrdiff_t>(row * c + static_cast<size_t>(r)),
                  mask.begin() + static_cast<ptrdiff_t>((row + 1) * c), -std::numeric_limits<float>::infinity());
    return mask;
}

// Ten frames in blocks of 4 make n_blocks = 3 and r = 2: 48 values, of which only the last 16 get
// -inf, in columns 2 and 3 of each row. With no blocks the early return keeps the copy from
// starting before the vector's beginning.
std::vector<float> block_masks(int32_t block, int32_t n_blocks, int32_t r) {
    const size_t slice = static_cast<size_t>(block) * static_cast<size_t>(block);
    std::vector<float> masks(slice * static_cast<size_t>(std::max(n_blocks, 0)), 0.0f);
    if (n_blocks < 1) return masks;
    const std::vector<float> last = last_block_mask(block, r);
    std::copy(last.begin(), last.end(), masks.end() - static_cast<ptrdiff_t>(slice));
    return masks;
}

}  // namespace transcribe::granite_block
