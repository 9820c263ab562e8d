/*
 * Binds the weights of one pre-norm transformer block and builds its graph nodes. The attention
 * has two paths, ggml's fused flash attention and an explicit softmax; both end in the layout [hd,
 * heads, T, B], so the merge, the residuals and the feed-forward are shared.
 */
#include "blocks/prenorm_block.h"

#include "base/prec.h"

#include <cmath>

namespace transcribe::prenorm {

void bind_block(weights::Binder & bind, BlockView & b, int32_t i, int64_t d, int64_t f, bool key_bias,
                const char * prefix) {
    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    // The prefix brings its own final dot: "enc.blocks." and i = 2 give
    // "enc.blocks.2.norm_attn.weight".
    bind(b.attn_norm_w, f32, {d}, "%s%d.norm_attn.weight", prefix, i);
    bind(b.attn_norm_b, f32, {d}, "%s%d.norm_attn.bias", prefix, i);
    bind(b.q_w, matrix, {d, d}, "%s%d.attn.q.weight", prefix, i);
    bind(b.q_b, f32, {d}, "%s%d.attn.q.bias", prefix, i);
    bind(b.k_w, matrix, {d, d}, "%s%d.attn.k.weight", prefix, i);
    // Without a key bias the slot is left as it was, so the caller must have set it to null
    // beforehand; block passes it on as the bias.
    if (key_bias) bind(b.k_b, f32, {d}, "%s%d.attn.k.bias", prefix, i);
    bind(b.v_w, matrix, {d, d}, "%s%d.attn.v.weight", prefix, i);
    bind(b.v_b, f32, {d}, "%s%d.attn.v.bias", prefix, i);
    bind(b.out_w, matrix, {d, d}, "%s%d.attn.out.weight", prefix, i);
    bind(b.out_b, f32, {d}, "%s%d.attn.out.bias", prefix, i);
    bind(b.ffn_norm_w, f32, {d}, "%s%d.norm_ffn.weight", prefix, i);
    bind(b.ffn_norm_b, f32, {d}, "%s%d.norm_ffn.bias", prefix, i);
    bind(b.fc1_w, matrix, {d, f}, "%s%d.ffn.fc1.weight", prefix, i);
    bind(b.fc1_b, f32, {f}, "%s%d.ffn.fc1.bias", prefix, i);
    bind(b.fc2_w, matrix, {f, d}, "%s%d.ffn.fc2.weight", prefix, i);
    bind(b.fc2_b, f32, {d}, "%s%d.ffn.fc2.bias", prefix, i);
}

ggml_tensor * block(const Graph & g, ggml_tensor * x, ggml_tensor * mask, const BlockView & v, int n_heads,
                    bool flash, Activation activation) {
    ggml_context * ctx = g.ctx;
    // n_heads must divide d, or the reshape into heads does not fit: d = 1280 with 20 heads gives
    // hd = 64 and a score scale of 1/8.
    const int64_t d = x->ne[0], t = x->ne[1], b = x->ne[2], hd = d / n_heads;
    ggml_tensor * h = g.norm(x, v.attn_norm_w, v.attn_norm_b);
    // [hd, T, heads, B]
    const auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        // Reads h by reference, so all three projections must be built before h is reused for the
        // feed-forward.
        ggml_tensor * y = ggml_reshape_4d(ctx, g.linear(w, h, bias), hd, n_heads, t, b);
        return ggml_permute(ctx, y, 0, 2, 1, 3);
    };
    ggml_tensor * q = heads(v.q_w, v.q_b);
    ggml_tensor * k = heads(v.k_w, v.k_b);
    ggml_tensor * val = heads(v.v_w, v.v_b);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * attn;  // [hd, heads, T, B]
    if (flash) {
        // The key weight's type decides for keys and values alike; the value weight is not looked
        // at.
        if (v.k_w->type != GGML_TYPE_F32) {
            k = ggml_cast(ctx, k, GGML_TYPE_F16);
            val = ggml_cast(ctx, val, GGML_TYPE_F16);
        }
        attn = prec_set_acc(ggml_flash_attn_ext(ctx, q, k, val, mask, scale, 0.0f, 0.0f));
    } else {
        // The softmax runs along the first dimension, the keys, so a mask entry of minus infinity
        // gives that key no weight.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T, T, heads, B]
        // ggml_mul_mat needs T first on both sides and takes no transposed view as its first
        // operand, hence the copy.
        ggml_tensor * val_t = ggml_cont(ctx, ggml_permute(ctx, val, 1, 0, 2, 3));                // [T, hd, heads, B]
        // The product is [hd, T, heads, B]; swapping T and heads puts the heads of a frame side by
        // side, and the copy makes that reshapable.
        attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, val_t, probs), 0, 2, 1, 3));
    }
    ggml_tensor * merged = ggml_reshape_3d(ctx, attn, d, t, b);
    x = ggml_add(ctx, x, g.linear(v.out_w, merged, v.out_b));
    // The second norm reads the sum after attention, and that same sum is the residual added at
    // the end.
    h = g.norm(x, v.ffn_norm_w, v.ffn_norm_b);
    h = g.linear(v.fc1_w, h, v.fc1_b);
    h = activation == Activation::relu ? ggml_relu(ctx, h) : ggml_gelu_erf(ctx, h);
    h = g.linear(v.fc2_w, h, v.fc2_b);
    return ggml_add(ctx, x, h);
}

}  // namespace transcribe::prenorm
