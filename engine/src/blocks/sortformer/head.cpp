/*
 * Maps encoder frames to speaker probabilities through a projection, a chain of transformer blocks
 * and two linear layers. Each block takes the previous one's output at unchanged shape, and the
 * frame count is read once from the encoder tensor. The last step is a sigmoid per slot, not a
 * softmax across slots, so several speakers can be active in one frame.
 */
#include "blocks/sortformer/head.h"

#include <cmath>
#include <cstdio>

namespace transcribe::sortformer {

// d_model must be a multiple of n_heads, which check_head enforces on loading. With h = 16 the
// scale is 0.5 on each factor, 0.25 on the product.
ggml_tensor * tf_block(const Graph & g, const SortformerTfBlock & b, ggml_tensor * x, int d_model, int n_heads,
                       int frames) {
    ggml_context * ctx = g.ctx;
    const int64_t D = d_model, H = n_heads, h = D / H, T = frames;
    // Both factors carry 1/sqrt(sqrt(h)), so their product carries 1/sqrt(h).
    const float scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(h)));
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {
        return ggml_reshape_3d(ctx, g.linear(w, x, bias), h, H, T);  // [h, H, T]
    };
    ggml_tensor * q = ggml_permute(ctx, ggml_scale(ctx, heads(b.q_w, b.q_b), scale), 0, 2, 1, 3);  // [h, T, H]
    ggml_tensor * k = ggml_permute(ctx, ggml_scale(ctx, heads(b.k_w, b.k_b), scale), 0, 2, 1, 3);
    // With k as the first operand the keys lie on the first axis, the one softmax normalises, so
    // each query's weights sum to 1.
    ggml_tensor * weights = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));                   // [T_k, T_q, H]
    // The copy is needed because ggml_mul_mat refuses a transposed first operand.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, heads(b.v_w, b.v_b), 1, 2, 0, 3));  // [T, h, H]
    ggml_tensor * context = ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3);  // [h, H, T_q]
    context = ggml_reshape_2d(ctx, ggml_cont(ctx, context), D, T);
    ggml_tensor * x1 = g.norm(ggml_add(ctx, x, g.linear(b.out_w, context, b.out_b)), b.norm_1_w, b.norm_1_b);
    ggml_tensor * ff = g.linear(b.ff_out_w, ggml_relu(ctx, g.linear(b.ff_in_w, x1, b.ff_in_b)), b.ff_out_b);
    return g.norm(ggml_add(ctx, x1, ff), b.norm_2_w, b.norm_2_b);
}

ggml_tensor * build_head(Graph & g, const SortformerHParams & hp, const SortformerWeights & w, ggml_tensor * e) {
    ggml_context * ctx = g.ctx;
    const int frames = static_cast<int>(e->ne[1]);
    ggml_tensor * p = g.stage(g.linear(w.encoder_proj_w, e, w.encoder_proj_b), "enc.encoder_proj.out");
    for (const SortformerTfBlock & b : w.blocks) p = tf_block(g, b, p, hp.tf_d_model, hp.tf_n_heads, frames);
    // Staged before the ReLU, so the dump shows the last block's plain output.
    p = g.stage(p, "enc.transformer.out");
    p = ggml_relu(ctx, p);
    p = ggml_relu(ctx, g.linear(w.fc1_w, p, w.fc1_b));
    return ggml_sigmoid(ctx, g.linear(w.single_spk_head_w, p, w.single_spk_head_b));
}

}  // namespace transcribe::sortformer
