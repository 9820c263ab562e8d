/*
 * Adds nodes to ggml graphs; nothing is computed until a back end runs them. Query, key and value
 * projections are split by heads, and attend joins the heads again in its result.
 */
#include "blocks/whisper/layers.h"

#include "base/log.h"

#include <cmath>

namespace transcribe::whisper::layers {

Graph graph(ggml_context * ctx, const WhisperWeights & w, bool dumping) {
    Graph g(ctx, 1e-5f, dumping);
    // Copied as it stands now, so use_cpu_kernels has to run before a graph is built for it to use
    // the packs.
    g.int8 = w.int8;
    return g;
}

ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int n_heads, bool contiguous) {
    const int64_t d = x->ne[0], n = x->ne[1];
    // With d = 384 and 6 heads, [384, n] is reshaped to [64, 6, n] and permuted to [64, n, 6].
    // n_heads must divide d, or the reshape asserts.
    ggml_tensor * h = ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / n_heads, n_heads, n), 0, 2, 1, 3);
    return contiguous ? ggml_cont(ctx, h) : h;
}

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     bool flash, float scale) {
    const int64_t hd = q->ne[0], n_heads = q->ne[2];
    if (scale == 0.0f) scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * out = nullptr;
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, nq, B]
    } else {
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [nk, nq, H, B]
        // ggml_mul_mat sums over the first dimension, so nk has to come first; the copy is needed
        // because it refuses a transposed first operand.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                       // [nk, hd, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));        // [hd, H, nq, B]
    }
    return ggml_reshape_2d(ctx, out, hd * n_heads, ggml_nelements(out) / (hd * n_heads));
}

ggml_tensor * feed_forward(const Graph & g, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b) {
    ggml_tensor * h = ggml_gelu_erf(g.ctx, g.linear(fc1_w, g.norm(x, norm_w, norm_b), fc1_b));
    return ggml_add(g.ctx, x, g.linear(fc2_w, h, fc2_b));
}

ggml_cgraph * new_graph(ggml_context * ctx, int nodes, const char * what) {
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
    return graph;
}

}  // namespace transcribe::whisper::layers
