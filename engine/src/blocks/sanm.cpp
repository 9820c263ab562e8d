/*
 * Attention projects its input once into query, key and value, sends the value through fsmn_branch
 * as well, and adds that memory to the projected attention output. The two block functions wrap
 * this in pre-normalisation and the feed-forward. Sizes are checked ahead of the ggml calls that
 * depend on them, and a null from fsmn_branch travels up through sanm_attention to the block's
 * caller. The sinusoidal table stands apart: it fills a plain host vector and adds no graph nodes.
 */
#include "blocks/sanm.h"

#include "base/prec.h"
#include "blocks/conformer.h"

#include <cmath>
#include <cstdio>

namespace transcribe::sanm {
namespace {

// ggml_permute only rearranges strides; ggml_cont copies the transposed data into contiguous
// memory for the operations that follow.
ggml_tensor * swap01(ggml_context * ctx, ggml_tensor * x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// A mask that ggml cannot broadcast over `onto` would abort the build.
bool fits(const ggml_tensor * mask, const ggml_tensor * onto, const char * what) {
    // Each size of `onto` must be a multiple of the mask's: [1, 50, 2] fits [512, 50, 2], but [1,
    // 49, 2] does not.
    if (ggml_can_repeat(mask, onto)) return true;
    std::fprintf(stderr, "sanm: %s [%lld, %lld, %lld, %lld] does not broadcast over [%lld, %lld, %lld, %lld]\n", what,
                 (long long)mask->ne[0], (long long)mask->ne[1], (long long)mask->ne[2], (long long)mask->ne[3],
                 (long long)onto->ne[0], (long long)onto->ne[1], (long long)onto->ne[2], (long long)onto->ne[3]);
    return false;
}

}  // namespace

ggml_tensor * sv_layer_norm(const Graph & g, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    ggml_tensor * y = ggml_mul(g.ctx, ggml_norm(g.ctx, x, 1e-12f), weight);
    return bias ? ggml_add(g.ctx, y, bias) : y;
}

ggml_tensor * fsmn_branch(const Graph & g, ggml_tensor * v, ggml_tensor * kernel, uint32_t kernel_size,
                          ggml_tensor * frame_mask) {
    ggml_context * ctx = g.ctx;
    const int64_t d = v->ne[0];
    // Symmetric padding keeps T frames only for an odd kernel.
    if (kernel_size % 2 == 0 || kernel->ne[0] != int64_t(kernel_size) || kernel->ne[1] != 1 || kernel->ne[2] != d) {
        std::fprintf(stderr, "sanm: FSMN kernel [%lld, %lld, %lld] is not [K, 1, %lld] with an odd K = %u\n",
                     (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], (long long)d,
                     kernel_size);
        return nullptr;
    }
    if (frame_mask && !fits(frame_mask, v, "frame mask")) return nullptr;
    ggml_tensor * m = frame_mask ? ggml_mul(ctx, v, frame_mask) : v;
    // K = 11 gives pad = 5, and T + 2 * 5 - 11 + 1 = T, so the memory has as many frames as v in
    // the sum below.
    const int pad = static_cast<int>((kernel_size - 1) / 2);
    ggml_tensor * memory = conformer::conv_1d_dw_f32(g, kernel, swap01(ctx, m), 1, pad, 1);  // [T, d, B]
    // The unmasked v is added back: a frame masked with 0 keeps its own value and only stops
    // contributing to the memory.
    return ggml_add(ctx, swap01(ctx, memory), v);
}

ggml_tensor * sanm_attention(const Graph & g, ggml_tensor * x, const SanmBlockView & view,
                             const SanmBlockParams & params) {
    ggml_context * ctx = g.ctx;
    const int64_t d = params.d_model, heads = params.n_heads, t = x->ne[1], b = x->ne[2];
    // heads is tested before the modulo, which would otherwise divide by zero. The input width is
    // compared with the projection, not with d, because the projection block takes an input of
    // another width.
    if (heads < 1 || d < 1 || d % heads != 0 || view.qkv_w->ne[0] != x->ne[0] || view.qkv_w->ne[1] != 3 * d) {
        std::fprintf(stderr,
                     "sanm: attention of width %lld in %lld heads does not fit a [%lld, %lld] projection of %lld\n",
                     (long long)d, (long long)heads, (long long)view.qkv_w->ne[0], (long long)view.qkv_w->ne[1],
                     (long long)x->ne[0]);
        return nullptr;
    }
    const int64_t head_dim = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));

    ggml_tensor * qkv = g.linear(view.qkv_w, x, view.qkv_b);  // [3d, T, B]
    auto third = [&](int64_t i) {
        // ggml views take byte offsets. With d = 512 the value third starts at element 1024 of
        // each row, and rows keep the stride of the 3d-wide tensor, so ggml_cont has to pack them.
        const size_t offset = static_cast<size_t>(i * d) * qkv->nb[0];
        return ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, t, b, qkv->nb[1], qkv->nb[2], offset));
    };
    ggml_tensor * q = third(0), * k = third(1), * v = third(2);
    ggml_tensor * memory = fsmn_branch(g, v, view.fsmn_w, params.kernel_size, params.frame_mask);
    if (!memory) return nullptr;

    // [d, T, B] to [head_dim, T, heads, B].
    auto split = [&](ggml_tensor * y) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, head_dim, heads, t, b), 0, 2, 1, 3));
    };
    ggml_tensor * qh = split(q), * kh = split(k), * vh = split(v);
    ggml_tensor * o;  // [head_dim, heads, T, B]
    // The fused operator is given no mask, so a graph with att_mask takes the explicit path even
    // when flash_attn is set. Both paths end with heads next to head_dim, which lets one reshape
    // merge them into d.
    if (params.flash_attn && !params.att_mask) {
        o = prec_set_acc(ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f));
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, kh, qh);  // [T_k, T_q, heads, B]
        if (params.att_mask) {
            if (!fits(params.att_mask, scores, "attention mask")) return nullptr;
            scores = ggml_add(ctx, scores, params.att_mask);
        }
        // The scale applies to the sum of scores and mask, so mask entries shrink too: with
        // head_dim = 64 the scale is 1/8 and -10000 acts as -1250.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, swap01(ctx, vh), probs), 0, 2, 1, 3));
    }
    o = ggml_reshape_3d(ctx, o, d, t, b);
    // The memory joins after the output projection, so out_w never mixes its channels.
    return ggml_add(ctx, g.linear(view.out_w, o, view.out_b), memory);
}

ggml_tensor * sanm_ffn(const Graph & g, ggml_tensor * x, const SanmBlockView & view) {
    return g.linear(view.ff2_w, ggml_relu(g.ctx, g.linear(view.ff1_w, x, view.ff1_b)), view.ff2_b);
}

ggml_tensor * sanm_block_residual(const Graph & g, ggml_tensor * x, const SanmBlockView & view,
                                  const SanmBlockParams & params) {
    // The residual sum needs equal widths. ggml_add would abort on most mismatches, but would
    // silently repeat a 512-wide attention output over a 1024-wide input.
    if (x->ne[0] != params.d_model) {
        std::fprintf(stderr, "sanm: a residual block of width %d takes an input of %lld\n", params.d_model,
                     (long long)x->ne[0]);
        return nullptr;
    }
    ggml_tensor * a = sanm_attention(g, sv_layer_norm(g, x, view.norm1_w, view.norm1_b), view, params);
    if (!a) return nullptr;
    x = ggml_add(g.ctx, x, a);
    return ggml_add(g.ctx, x, sanm_ffn(g, sv_layer_norm(g, x, view.norm2_w, view.norm2_b), view));
}

ggml_tensor * sanm_block_projection(const Graph & g, ggml_tensor * x, const SanmBlockView & view,
                                    const SanmBlockParams & params) {
    ggml_tensor * a = sanm_attention(g, sv_layer_norm(g, x, view.norm1_w, view.norm1_b), view, params);
    if (!a) return nullptr;
    return ggml_add(g.ctx, a, sanm_ffn(g, sv_layer_norm(g, a, view.norm2_w, view.norm2_b), view));
}

void build_sinusoidal_pe(std::vector<float> & out, int width, int positions) {
    out.assign(width > 0 && positions > 0 ? static_cast<size_t>(width) * static_cast<size_t>(positions) : 0, 0.0f);
    // Widths 2 and 3 give half = 1, and the exponent below would divide by half - 1 = 0. The table
    // already has its full size here, filled with zeros.
    if (width < 4 || positions <= 0) return;
    const int half = width / 2;
    std::vector<double> inv(static_cast<size_t>(half));
    // Width 8 gives half = 4 and exponents 0, 1/3, 2/3 and 1, so the rates fall from 1 through
    // about 0.046 and 0.0022 to 0.0001.
    for (int i = 0; i < half; ++i) inv[static_cast<size_t>(i)] = std::exp(-i * std::log(10000.0) / (half - 1));
    for (int p = 0; p < positions; ++p) {
        float * row = out.data() + static_cast<size_t>(p) * static_cast<size_t>(width);
        for (int i = 0; i < half; ++i) {
            // Positions count from 1: row 0 starts with sin(1), about 0.84, not with sin(0).
            const double angle = (p + 1) * inv[static_cast<size_t>(i)];
            row[i] = static_cast<float>(std::sin(angle));
            row[half + i] = static_cast<float>(std::cos(angle));
        }
    }
}

}  // namespace transcribe::sanm
