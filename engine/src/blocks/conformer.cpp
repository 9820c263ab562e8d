/*
 * Builds the ggml nodes of a Conformer block; nothing is computed until the caller runs the graph.
 * build_conformer_block chains a half-step feed-forward, attention, convolution and a second
 * half-step feed-forward, each added to its input, then an optional norm. rel_pos_mhsa handles
 * self-attention, attention with cached frames and, through chunked_mhsa, windowed attention; bad
 * geometry prints a line and yields null, which the block passes up. Activations travel as [d, T,
 * B], and the convolution module turns them to [T, d, B] for its depthwise step. Streaming caches
 * are written by copy nodes that store_tail adds to the graph.
 */
#include "blocks/conformer.h"

#include "base/env.h"
#include "base/prec.h"
#include "blocks/elementwise.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::conformer {

namespace {

// The permute only rearranges strides; the copy makes the result contiguous, which the reshapes
// that follow it require.
ggml_tensor * swap01(ggml_context * ctx, ggml_tensor * x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Copies the last dst->ne[axis] frames of src (time along axis 0 or 1) into
// dst, as a node of the graph.
void store_tail(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * src, ggml_tensor * dst, int axis) {
    // src must have at least `keep` frames along the axis, or the view's offset goes negative.
    // With 80 frames in src and 70 in dst, the view skips the first 10.
    const int64_t keep = dst->ne[axis];
    int64_t ne[3] = {src->ne[0], src->ne[1], src->ne[2]};
    ne[axis] = keep;
    ggml_tensor * tail = ggml_view_3d(ctx, src, ne[0], ne[1], ne[2], src->nb[1], src->nb[2],
                                      static_cast<size_t>(src->ne[axis] - keep) * src->nb[axis]);
    // No other node depends on this copy, so it has to be added to the graph explicitly or it
    // would never run.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, dst));
}

// Splits [d, T, B] into heads: [head_dim, T, heads, B].
ggml_tensor * heads_of(ggml_context * ctx, ggml_tensor * t, int64_t head_dim, int64_t heads) {
    // Each frame's d values are cut into consecutive runs of head_dim, one per head, and then the
    // time and head axes trade places. [512, 100, 1] with 8 heads becomes [64, 8, 100, 1] and then
    // [64, 100, 8, 1].
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, heads, t->ne[1], t->ne[2]), 0, 2, 1, 3));
}

// Per-head query plus position bias, [head_dim, T, heads, B].
ggml_tensor * biased_heads(ggml_context * ctx, ggml_tensor * q, ggml_tensor * bias, int64_t head_dim, int64_t heads) {
    // The bias is [head_dim, heads], so it is added before the permute, while heads are still
    // dimension 1 and it broadcasts over frames and batch.
    ggml_tensor * q4 = ggml_reshape_4d(ctx, q, head_dim, heads, q->ne[1], q->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, bias), 0, 2, 1, 3));
}

// Position scores [P, T_q, ...] read as [T_kv, T_q, ...]: query i starts at
// column T_q - 1 - i, so each row stride is one element shorter than a row.
ggml_tensor * shifted_view(ggml_context * ctx, ggml_tensor * raw, int64_t t_kv, int64_t t_q) {
    // With T_q = T_kv = 3 and P = 5, rows start at elements 2, 6 and 10, giving columns 2..4, 1..3
    // and 0..2: moving down one query slides the window back by one position. P must be at least
    // T_q + T_kv - 1. The strides overlap rows, so callers copy the view before using it further.
    return ggml_view_4d(ctx, raw, t_kv, t_q, raw->ne[2], raw->ne[3], raw->nb[1] - raw->nb[0], raw->nb[2], raw->nb[3],
                        static_cast<size_t>(t_q - 1) * raw->nb[0]);
}

// Pads (or, for a negative count, trims) dimension 0 with -inf columns.
ggml_tensor * pad_neg_inf(ggml_context * ctx, ggml_tensor * x, int64_t front, int64_t back) {
    // Trimming comes before padding, and the two ends are independent: one may be cut while the
    // other grows. Five columns with front = -2 and back = 1 become three, then four.
    if (front < 0 || back < 0) {
        const int64_t drop_front = front < 0 ? -front : 0, drop_back = back < 0 ? -back : 0;
        x = ggml_cont(ctx, ggml_view_4d(ctx, x, x->ne[0] - drop_front - drop_back, x->ne[1], x->ne[2], x->ne[3], x->nb[1],
                                        x->nb[2], x->nb[3], static_cast<size_t>(drop_front) * x->nb[0]));
    }
    // A score of minus infinity becomes zero weight in the softmax, so the added columns stand for
    // keys out of reach.
    auto filler = [&](int64_t n) {
        return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, x->ne[1], x->ne[2], x->ne[3]), -INFINITY);
    };
    if (front > 0) x = ggml_concat(ctx, filler(front), x, 0);
    if (back > 0) x = ggml_concat(ctx, x, filler(back), 0);
    return x;
}

// Zero is GGML_TYPE_F32, which attend takes as "leave keys and values as they are". The automatic
// choice is F16 unless the key weights are F32. With f16_only, a request for any type but F16 also
// falls back to no cast.
ggml_type kv_cast(const BlockParams & params, const BlockView & view, bool f16_only) {
    uint32_t t = params.kv_cast_type;
    if (t == kKvCastAuto) t = view.k_w->type == GGML_TYPE_F32 ? 0 : GGML_TYPE_F16;
    if (f16_only && t != GGML_TYPE_F16) t = 0;
    return static_cast<ggml_type>(t);
}

// softmax((k . q_u + bd) * s) . v, or flash attention with bd * s as its mask.
// Returns [head_dim, heads, T_q, B'] (heads merged next to head_dim).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q_u, ggml_tensor * k_h, ggml_tensor * v, ggml_tensor * bd,
                     ggml_tensor * f16_mask, const BlockParams & params, const BlockView & view, bool flash,
                     bool f16_cast_only, float scale) {
    // The explicit path scales content and position scores together after adding them. Values are
    // transposed because ggml_mul_mat sums over dimension 0, which has to be T_kv on both sides;
    // the last permute gives the layout flash attention returns.
    if (!flash) {
        ggml_tensor * scores = ggml_add(ctx, ggml_mul_mat(ctx, k_h, q_u), bd);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_kv, head_dim, heads, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
    }
    ggml_tensor * mask = f16_mask;
    // Flash attention scales only its own key-query product and adds the mask as given, so the
    // position scores are multiplied by the same factor here: (kq + bd) * s = kq * s + bd * s. A
    // ready f16_mask must already be scaled.
    if (!mask) {
        mask = ggml_scale(ctx, bd, scale);
        // With a bias in play, minus infinity is raised to a finite floor that F16 can represent.
        if (params.att_bias) mask = ggml_clamp(ctx, mask, -30000.0f, INFINITY);
        mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
    }
    const ggml_type cast = kv_cast(params, view, f16_cast_only);
    if (cast != GGML_TYPE_F32) {
        if (k_h->type != cast) k_h = ggml_cast(ctx, k_h, cast);
        if (v->type != cast) v = ggml_cast(ctx, v, cast);
    }
    return prec_set_acc(ggml_flash_attn_ext(ctx, q_u, k_h, v, mask, scale, 0.0f, 0.0f));
}

// Attention in blocks: every run of `len` queries sees its own window of `win` keys, which begins
// `left` frames before the run. Chunks become batch entries, so one batched product serves them
// all, and the output is stitched back to t frames.
ggml_tensor * chunked_mhsa(const Graph & g, ggml_tensor * x, ggml_tensor * p, const BlockView & view,
                           const BlockParams & params, bool has_query_src) {
    ggml_context * ctx = g.ctx;
    const int64_t d = x->ne[0], t = x->ne[1], b = x->ne[2], heads = params.n_heads, head_dim = d / heads;
    const int64_t len = params.chunk_len, win = params.window_len, left = params.chunk_left_pad;
    // Rounded up, so a partial last chunk counts: 100 frames in chunks of 40 give 3 chunks and 120
    // padded frames. The caller enters only with a positive chunk_len, which keeps the division
    // valid.
    const int64_t chunks = (t + len - 1) / len, pos_rows = p->ne[1];
    const ggml_tensor * mask = params.att_mask;
    // The mask must match a window exactly, with one entry per chunk of each batch item. Its head
    // dimension may be any divisor of the head count, since the addition repeats it across heads.
    const bool mask_ok = mask && mask->ne[0] == win && mask->ne[1] == len && mask->ne[2] > 0 &&
                         heads % mask->ne[2] == 0 && mask->ne[3] == b * chunks;
    // The shifted view reads len + win - 1 position rows, hence the demand for a table of just
    // that length.
    if (win <= 0 || has_query_src || chunks <= 0 || left < 0 || len + win != pos_rows + 1 || !mask_ok) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                     "pos=%lld)\n",
                     static_cast<long long>(t), static_cast<long long>(b), static_cast<long long>(chunks),
                     static_cast<long long>(len), static_cast<long long>(win), static_cast<long long>(pos_rows));
        return nullptr;
    }
    const int64_t padded = chunks * len;
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));

    // Queries: chunks folded into the batch, index b * chunks + c.
    ggml_tensor * q = ggml_pad_ext(ctx, g.linear(view.q_w, x, view.q_b), 0, 0, 0, static_cast<int>(padded - t), 0, 0,
                                   0, 0);
    q = ggml_reshape_3d(ctx, q, d, len, chunks * b);
    ggml_tensor * q_u = biased_heads(ctx, q, view.pos_bias_u, head_dim, heads);
    ggml_tensor * q_v = biased_heads(ctx, q, view.pos_bias_v, head_dim, heads);

    // Keys and values: one window of N frames per chunk, starting at c * L - left.
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, win, d);
    auto windows = [&](ggml_tensor * w, ggml_tensor * bias) -> ggml_tensor * {
        // Padding follows the projection, so added frames are zero vectors and not the bias. They
        // still get scores, so it is att_mask that has to close them off.
        ggml_tensor * y = ggml_pad_ext(ctx, g.linear(w, x, bias), 0, 0, 0, static_cast<int>(padded - t), 0, 0, 0, 0);
        ggml_tensor * cols = ggml_im2col(ctx, shape, swap01(ctx, y), static_cast<int>(len), 0, static_cast<int>(left), 0,
                                         1, 0, false, GGML_TYPE_F32);  // [d * N, windows, B]
        // im2col pads `left` frames at both ends, so it makes (padded + 2 * left - win) / len + 1
        // windows. With 120 frames, len = 40 and left = 40, a window of 120 gives the 3 needed,
        // while 160 gives only 2 and is refused. Surplus windows are dropped by the view.
        if (cols->ne[1] < chunks) return nullptr;
        cols = ggml_cont(ctx, ggml_view_3d(ctx, cols, cols->ne[0], chunks, b, cols->nb[1], cols->nb[2], 0));
        ggml_tensor * per_head = ggml_reshape_4d(ctx, cols, win, head_dim, heads, chunks * b);  // [N, hd, H, B*C]
        return ggml_cont(ctx, ggml_permute(ctx, per_head, 1, 0, 2, 3));                     // [hd, N, H, B*C]
    };
    ggml_tensor * k_h = windows(view.k_w, view.k_b);
    ggml_tensor * v_h = k_h ? windows(view.v_w, view.v_b) : nullptr;
    if (!k_h || !v_h) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        return nullptr;
    }

    ggml_tensor * p_h = heads_of(ctx, p, head_dim, heads);  // [hd, pos, H, 1]
    // The position heads have a batch of 1 and broadcast over all chunks, because offsets within a
    // window are the same in each of them.
    ggml_tensor * bd = ggml_cont(ctx, shifted_view(ctx, ggml_mul_mat(ctx, p_h, q_v), win, len));
    bd = ggml_add(ctx, bd, params.att_mask);
    if (params.att_bias) bd = ggml_add(ctx, bd, params.att_bias);

    ggml_tensor * o = attend(ctx, q_u, k_h, v_h, bd, nullptr, params, view, params.flash_attn, true, scale);
    // Chunks of one batch item lie next to each other, so the reshape alone joins them in time
    // order; the view after it cuts off the frames added as padding.
    o = ggml_reshape_3d(ctx, o, d, padded, b);
    o = ggml_cont(ctx, ggml_view_3d(ctx, o, d, t, b, o->nb[1], o->nb[2], 0));
    return g.linear(view.out_w, o, view.out_b);
}

}  // namespace

// Only half of the feed-forward output is added to x, since the block runs two of these, one at
// either end.
ggml_tensor * macaron_ff_residual(const Graph & g, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2) {
    ggml_context * ctx = g.ctx;
    ggml_tensor * h = ggml_silu(ctx, g.linear(w1, g.norm(x, norm_w, norm_b), b1));
    return ggml_add(ctx, x, ggml_scale(ctx, g.linear(w2, h, b2), 0.5f));
}

// Convolution as a matrix product: im2col lays out each output position's input patch as a column,
// and the flattened kernels multiply all columns at once. Patches are F32 whatever the kernel's
// type.
ggml_tensor * conv_2d_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                          int p1, int d0, int d1) {
    ggml_context * ctx = g.ctx;
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3], oc = kernel->ne[3];
    ggml_tensor * y = g.matmul(ggml_reshape_2d(ctx, kernel, cols->ne[0], oc),
                               ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n));  // [OC, OW*OH*N]
    // The product has output channels first, [OC, OW, OH, N]; the permute restores [OW, OH, OC,
    // N].
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, oc, ow, oh, n), 2, 0, 1, 3));
}

ggml_tensor * conv_1d_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0, int d0) {
    ggml_context * ctx = g.ctx;
    // Unlike the 2-D version, the patches take the kernel's own type, so an F16 kernel gives F16
    // patches.
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, 0, p0, 0, d0, 0, false, kernel->type);  // [IC*K, OL, N]
    const int64_t k = cols->ne[0], ol = cols->ne[1], n = cols->ne[2], oc = kernel->ne[2];
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, k, oc);
    // For a single item the patches go in as the first operand, so the product is already [OL, OC]
    // and needs no transpose. A batch is flattened into one long run of columns and reordered
    // afterwards.
    if (n < 2) {
        ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k, ol), w);  // [OL, OC]
        return kernel->type == GGML_TYPE_F16 ? prec_set_acc(y) : y;
    }
    ggml_tensor * y = g.matmul(w, ggml_reshape_2d(ctx, cols, k, ol * n));  // [OC, OL*N]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, oc, ol, n), 1, 0, 2, 3));
}

ggml_tensor * conv_2d_dw_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                             int p1, int d0, int d1) {
    ggml_context * ctx = g.ctx;
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1], c = input->ne[2], n = input->ne[3];
    // Channels are folded into the batch, so im2col sees c * n one-channel images and no patch
    // mixes channels.
    ggml_tensor * a = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
    ggml_tensor * cols = ggml_im2col(ctx, a, ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, c * n), s0, s1,
                                     p0, p1, d0, d1, true, GGML_TYPE_F32);  // [KW*KH, OW, OH, C*N]
    const int64_t ow = cols->ne[1], oh = cols->ne[2];
    // The channel sits in dimension 2 on both sides, pairing each kernel with its own channel's
    // patches; the single kernel repeats over n. The leading 1 of the result is then reshaped
    // away.
    ggml_tensor * y = g.matmul(ggml_reshape_4d(ctx, kernel, kw * kh, 1, c, 1),
                               ggml_reshape_4d(ctx, cols, kw * kh, ow * oh, c, n));  // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, ow, oh, c, n);
}

ggml_tensor * conv_2d_dw_direct_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                                    int p0, int p1, int d0, int d1) {
    ggml_context * ctx = g.ctx;
    return ggml_conv_2d_dw_direct(ctx, as_f32(ctx, kernel), input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor * conv_1d_dw_f32(const Graph & g, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0, int d0) {
    ggml_context * ctx = g.ctx;
    const int64_t k = kernel->ne[0], t = input->ne[0], c = input->ne[1], b = input->ne[2];
    // A single item can use the batch dimension of the 1-D im2col for its channels. With a real
    // batch that dimension is taken, so the input becomes a 2-D image of height 1 and goes through
    // the direct depthwise operation.
    if (b < 2) {
        ggml_tensor * w = ggml_reshape_3d(ctx, kernel, k, 1, c);
        ggml_tensor * cols = ggml_im2col(ctx, w, ggml_reshape_3d(ctx, input, t, 1, c), s0, 0, p0, 0, d0, 0, false,
                                         GGML_TYPE_F32);  // [K, OL, C]
        ggml_tensor * y = g.matmul(w, cols);  // [1, OL, C]
        return ggml_reshape_3d(ctx, y, cols->ne[1], c, 1);
    }
    ggml_tensor * w = ggml_reshape_4d(ctx, as_f32(ctx, kernel), k, 1, 1, c);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, w, ggml_reshape_4d(ctx, input, t, 1, c, b), s0, 1, p0, 0, d0, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], c, b);
}

// Applies the folded norm to [T, C, B] with one scale and shift per channel. Leaving epsilon
// aside, weight 2, bias 1, mean 3 and variance 4 fold to scale 1 and shift -2; an input of 5 gives
// 3, the same as (5 - 3) / 2 * 2 + 1.
ggml_tensor * fused_batch_norm(const Graph & g, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    ggml_context * ctx = g.ctx;
    const int64_t c = ggml_nelements(scale);
    ggml_tensor * y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, c, 1, 1));
}

// Expects channels in dimension 2, as the 2-D convolutions above return them. A null bias hands x
// back with no node added.
ggml_tensor * add_conv_bias(const Graph & g, ggml_tensor * x, ggml_tensor * bias) {
    ggml_context * ctx = g.ctx;
    return bias ? ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, ggml_nelements(bias), 1)) : x;
}

// The forcing variable wins even when both are set; the disabling one matters only if the fallback
// is true.
bool resolve_conv_direct(const char * force_var, const char * disable_var, bool fallback) {
    if (env::flag(force_var)) return true;
    return fallback && !env::flag(disable_var);
}

// The variables are read in this order, so enabling beats disabling. Otherwise the answer is true
// unless the name contains "Vulkan", and a null name also gives true.
bool detect_direct_pw(const char * backend_name) {
    if (env::flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
    if (env::flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
    return !(backend_name && std::strstr(backend_name, "Vulkan"));
}

ggml_tensor * conv_module(const Graph & g, ggml_tensor * h, const BlockView & view, const BlockParams & params) {
    ggml_context * ctx = g.ctx;
    const int64_t d = h->ne[0], t = h->ne[1], b = h->ne[2];
    // The convolution path drops the batch dimension and reads output channels from the kernel's
    // third dimension. A batch, or a kernel stored as a plain matrix, therefore has to take the
    // matrix path whatever direct_pw says.
    const bool matrix = params.direct_pw || b > 1 || ggml_n_dims(view.pw1_w) == 2 || ggml_n_dims(view.pw2_w) == 2;

    // Pointwise 1 and GLU, to [T, d, B].
    ggml_tensor * glu;
    if (matrix) {
        // A kernel of width 1 is a matrix applied to each frame, so {1, d, 2d} is simply reread as
        // [d, 2d].
        ggml_tensor * both = g.linear(ggml_reshape_2d(ctx, view.pw1_w, d, 2 * d), h, view.pw1_b);  // [2d, T, B]
        ggml_tensor * value = ggml_view_3d(ctx, both, d, t, b, both->nb[1], both->nb[2], 0);
        ggml_tensor * gate =
            ggml_view_3d(ctx, both, d, t, b, both->nb[1], both->nb[2], static_cast<size_t>(d) * both->nb[0]);
        glu = swap01(ctx, elementwise::gated(ctx, value, gate));
    } else {
        ggml_tensor * both =
            conv_1d_f32(g, view.pw1_w, ggml_reshape_2d(ctx, swap01(ctx, h), t, d), 1, 0, 1);  // [T, 2d]
        if (view.pw1_b) both = ggml_add(ctx, both, ggml_reshape_2d(ctx, view.pw1_b, 1, 2 * d));
        ggml_tensor * value = ggml_view_2d(ctx, both, t, d, both->nb[1], 0);
        // Here channels are rows, so the gate half starts d whole rows in; in the matrix layout it
        // starts d elements into each frame.
        ggml_tensor * gate = ggml_view_2d(ctx, both, t, d, both->nb[1], static_cast<size_t>(d) * both->nb[1]);
        glu = ggml_reshape_3d(ctx, elementwise::gated(ctx, value, gate), t, d, 1);
    }
    // Masked before the depthwise step, because that kernel mixes neighbouring frames and would
    // carry masked ones into the rest. A mask with one value per frame and item is reshaped to
    // broadcast over channels; any other must already broadcast.
    if (params.conv_frame_mask) {
        ggml_tensor * mask = params.conv_frame_mask;
        if (ggml_nelements(mask) == t * b) mask = ggml_reshape_3d(ctx, mask, t, 1, b);
        glu = ggml_mul(ctx, glu, mask);
    }

    // Padding: asymmetric padding (or a streaming cache) is laid out here,
    // symmetric padding is left to the depthwise convolution.
    const int kernel = static_cast<int>(view.dw_w->ne[0]);
    int pad_left = params.conv_pad_left, pad_right = params.conv_pad_right;
    // One negative value is enough to select centred padding on both sides: a kernel of 9 gets 4
    // and 4, which keeps T unchanged.
    if (pad_left < 0 || pad_right < 0) pad_left = pad_right = (kernel - 1) / 2;
    int pad_dw = pad_left;
    // The cache is read and written only when the paddings differ; with equal ones it is ignored.
    // The cache stands in for the left zeros, so it must hold pad_left frames for the output to
    // keep its length: kernel 9 with 8 cached frames turns 8 + T back into T.
    if (pad_left != pad_right) {
        pad_dw = 0;
        if (pad_left > 0 && params.conv_cache_in) {
            glu = ggml_concat(ctx, params.conv_cache_in, glu, 0);
            // The tail is taken from cache and new frames together, so a short chunk still fills
            // it: with 8 cached frames and 3 new ones, the next cache is 5 old and 3 new.
            if (params.conv_cache_out && params.graph) store_tail(ctx, params.graph, glu, params.conv_cache_out, 0);
        } else if (pad_left > 0) {
            glu = ggml_pad_ext(ctx, glu, pad_left, 0, 0, 0, 0, 0, 0, 0);
        }
        // Right padding comes after the cache is stored; otherwise its zeros would enter the next
        // chunk as history.
        if (pad_right > 0) glu = ggml_pad_ext(ctx, glu, 0, pad_right, 0, 0, 0, 0, 0, 0);
    }

    ggml_tensor * y;
    if (params.direct_dw) {
        ggml_tensor * w = ggml_reshape_4d(ctx, as_f32(ctx, view.dw_w), kernel, 1, 1, d);
        y = ggml_conv_2d_dw_direct(ctx, w, ggml_reshape_4d(ctx, glu, glu->ne[0], 1, d, glu->ne[2]), 1, 1, pad_dw, 0, 1,
                                   1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, glu->ne[2]);
    } else {
        y = conv_1d_dw_f32(g, view.dw_w, glu, 1, pad_dw, 1);
    }
    if (view.dw_b) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, view.dw_b, 1, d, 1));

    // Layer norm works along dimension 0, so channels are moved there and back, while the folded
    // batch norm applies directly to [T, d, B].
    if (params.conv_norm_kind == kConvLayerNorm)
        y = swap01(ctx, g.norm(swap01(ctx, y), view.conv_ln_w, view.conv_ln_b));
    else
        y = fused_batch_norm(g, y, view.bn_scale, view.bn_shift);
    y = ggml_silu(ctx, y);

    if (matrix) return g.linear(ggml_reshape_2d(ctx, view.pw2_w, d, d), swap01(ctx, y), view.pw2_b);
    ggml_tensor * out = conv_1d_f32(g, view.pw2_w, ggml_reshape_2d(ctx, y, y->ne[0], d), 1, 0, 1);  // [T, d]
    if (view.pw2_b) out = ggml_add(ctx, out, ggml_reshape_2d(ctx, view.pw2_b, 1, d));
    return ggml_reshape_3d(ctx, swap01(ctx, out), d, out->ne[0], 1);
}

ggml_tensor * rel_shift(const Graph & g, ggml_tensor * x) {
    ggml_context * ctx = g.ctx;
    const int64_t a = x->ne[0], rows = x->ne[1], c = x->ne[2], d = x->ne[3];
    // Shifts by rereading memory. For A = 3 and rows (a b c), (d e f), padding gives 0 a b c 0 d e
    // f; reshaped to width 2 and with the first pair dropped, this reads b c 0 d e f, so the rows
    // become (b c 0) and (d e f). Row i moves left by rows - 1 - i.
    ggml_tensor * padded = ggml_pad_ext(ctx, ggml_cont(ctx, x), 1, 0, 0, 0, 0, 0, 0, 0);  // [A+1, rows, C, D]
    ggml_tensor * r = ggml_reshape_4d(ctx, padded, rows, a + 1, c, d);
    ggml_tensor * v = ggml_view_4d(ctx, r, rows, a, c, d, r->nb[1], r->nb[2], r->nb[3], r->nb[1]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, v), a, rows, c, d);
}

ggml_tensor * rel_pos_mhsa(const Graph & g, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, ggml_tensor * query_src, ggml_tensor * keys,
                           ggml_tensor * values) {
    ggml_context * ctx = g.ctx;
    // Keys and values count only as a pair; a lone one is ignored. Without them, a query_src other
    // than x supplies the queries while x supplies keys and values.
    const bool given_kv = keys && values;
    const bool cross = !given_kv && query_src && query_src != x;
    // An already projected table in params skips this product.
    ggml_tensor * p = params.pos_proj ? params.pos_proj : g.matmul(view.pos_w, pos_emb);  // [d, pos]
    if (params.chunk_len > 0) return chunked_mhsa(g, x, p, view, params, cross || given_kv);

    ggml_tensor * qsrc = cross ? query_src : x;
    const int64_t d = qsrc->ne[0], heads = params.n_heads, head_dim = d / heads;
    const int64_t t_q = qsrc->ne[1], t_kv = given_kv ? keys->ne[1] : x->ne[1];
    int64_t pos_rows = p->ne[1];
    // When queries and keys differ in number, the table must fit exactly: 10 queries over 80 keys
    // need 89 rows.
    const bool rect = given_kv || cross;
    if (rect && pos_rows != t_q + t_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(pos_rows), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }
    // A limited context needs both bounds nonnegative and att_mode other than 1. Its table holds
    // only the reachable positions, so left 70 and right 13 need 84 rows however long the input
    // is.
    const bool limited = !rect && params.att_context_left >= 0 && params.att_context_right >= 0 && params.att_mode != 1;
    // The shifted view reads T_q + T_kv - 1 columns; a shorter table would read past it.
    const int64_t needed = limited ? int64_t(params.att_context_left) + params.att_context_right + 1 : t_q + t_kv - 1;
    if (pos_rows < needed) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: pos_emb length %lld too short (needs %lld)\n",
                     static_cast<long long>(pos_rows), static_cast<long long>(needed));
        return nullptr;
    }
    if (limited && pos_rows > needed) {
        // A longer table is read from its first row, the window's left edge:
        // rows past the right edge would otherwise be scored as allowed keys.
        p = ggml_view_2d(ctx, p, p->ne[0], needed, p->nb[1], 0);
        pos_rows = needed;
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));

    ggml_tensor * q = g.linear(view.q_w, qsrc, view.q_b);
    ggml_tensor * k = given_kv ? keys : g.linear(view.k_w, x, view.k_b);
    ggml_tensor * v = given_kv ? values : g.linear(view.v_w, x, view.v_b);
    ggml_tensor * q_u = biased_heads(ctx, q, view.pos_bias_u, head_dim, heads);  // [hd, T_q, H, B]
    ggml_tensor * q_v = biased_heads(ctx, q, view.pos_bias_v, head_dim, heads);
    ggml_tensor * k_h = heads_of(ctx, k, head_dim, heads);  // [hd, T_kv, H, B]
    ggml_tensor * v_h = heads_of(ctx, v, head_dim, heads);
    ggml_tensor * p_h = heads_of(ctx, p, head_dim, heads);  // [hd, pos, H, 1]

    const bool flash = params.flash_attn && !rect;
    ggml_tensor * bd = nullptr;
    ggml_tensor * f16_mask = nullptr;
    // Possible only when nothing is to be added to the scores, since the mask is built directly in
    // F16. Each part is scaled here because attend uses a ready mask unchanged.
    if (flash && !limited && !params.att_bias && params.att_mode != 1) {
        // Head by head, so no F32 score tensor of every head exists at once.
        for (int64_t hh = 0; hh < heads; ++hh) {
            ggml_tensor * p_one = ggml_view_4d(ctx, p_h, head_dim, pos_rows, 1, 1, p_h->nb[1], p_h->nb[2], p_h->nb[3],
                                               static_cast<size_t>(hh) * p_h->nb[2]);
            ggml_tensor * q_one = ggml_view_4d(ctx, q_v, head_dim, t_q, 1, q_v->ne[3], q_v->nb[1], q_v->nb[2],
                                               q_v->nb[3], static_cast<size_t>(hh) * q_v->nb[2]);
            ggml_tensor * raw = ggml_mul_mat(ctx, p_one, q_one);  // [pos, T_q, 1, B]
            ggml_tensor * m = ggml_scale(ctx, ggml_cont(ctx, shifted_view(ctx, raw, t_kv, t_q)), scale);
            m = ggml_cast(ctx, m, GGML_TYPE_F16);
            // Joined along the head dimension in head order, giving [T_kv, T_q, H, B] to match the
            // query and key heads.
            f16_mask = f16_mask ? ggml_concat(ctx, f16_mask, m, 2) : m;
        }
    } else {
        ggml_tensor * raw = ggml_mul_mat(ctx, p_h, q_v);  // [pos, T_q, H, B]
        // Widens the short table to the 2 * T_q - 1 columns the shifted view reads. With 4
        // queries, left 1 and right 2, the 4 columns gain 2 in front and 1 behind, making 7; query
        // 0 then reads columns 3..6, of which the last is minus infinity, so it reaches keys 0 to
        // 2.
        if (limited)
            raw = pad_neg_inf(ctx, raw, t_q - 1 - params.att_context_left, t_q - 1 - params.att_context_right);
        bd = ggml_cont(ctx, shifted_view(ctx, raw, t_kv, t_q));  // [T_kv, T_q, H, B]
        if (params.att_mode == 1 && params.att_mask) bd = ggml_add(ctx, bd, params.att_mask);
        if (params.att_bias) bd = ggml_add(ctx, bd, params.att_bias);
    }

    ggml_tensor * o = attend(ctx, q_u, k_h, v_h, bd, f16_mask, params, view, flash, false, scale);
    o = ggml_reshape_3d(ctx, o, d, t_q, qsrc->ne[2]);
    return g.linear(view.out_w, o, view.out_b);
}

ggml_tensor * build_conformer_block(const Graph & g, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                                    const BlockParams & params, const BlockObserver * observer) {
    ggml_context * ctx = g.ctx;
    auto observe = [&](const char * stage, ggml_tensor * t) {
        if (observer && observer->callback) observer->callback(observer->user, stage, t);
    };
    x = macaron_ff_residual(g, x, view.ff1_norm_w, view.ff1_norm_b, view.ff1_w1, view.ff1_b1, view.ff1_w2,
                            view.ff1_b2);
    observe("after_ff1", x);

    ggml_tensor * a = g.norm(x, view.attn_norm_w, view.attn_norm_b);
    ggml_tensor * att;
    // This cache holds normed frames before projection. They are joined in front of the new ones
    // to serve as keys and values, while only the new frames ask queries. With 70 cached and 10
    // new frames, pos_emb must have 10 + 80 - 1 = 89 rows.
    if (params.attn_cache_in && !params.k_cache_in) {
        ggml_tensor * full = ggml_concat(ctx, params.attn_cache_in, a, 1);
        if (params.attn_cache_out && params.graph) store_tail(ctx, params.graph, full, params.attn_cache_out, 1);
        att = rel_pos_mhsa(g, full, pos_emb, view, params, a);
    } else if (params.k_cache_in && params.v_cache_in) {
        // Caching the projections instead saves projecting old frames again. The caches are joined
        // before the head split, so they are [d, frames, B]. A key cache without a value cache
        // ends up in the plain branch below.
        ggml_tensor * keys = ggml_concat(ctx, params.k_cache_in, g.linear(view.k_w, a, view.k_b), 1);
        ggml_tensor * values = ggml_concat(ctx, params.v_cache_in, g.linear(view.v_w, a, view.v_b), 1);
        if (params.k_cache_out && params.v_cache_out && params.graph) {
            store_tail(ctx, params.graph, keys, params.k_cache_out, 1);
            store_tail(ctx, params.graph, values, params.v_cache_out, 1);
        }
        att = rel_pos_mhsa(g, a, pos_emb, view, params, nullptr, keys, values);
    } else {
        att = rel_pos_mhsa(g, a, pos_emb, view, params);
    }
    // The reason has already been printed. Cache copies may be in the graph by now, so a caller
    // that gets null should not run it.
    if (!att) return nullptr;
    x = ggml_add(ctx, x, att);
    observe("after_attn", x);

    // The convolution module must return as many frames as it was given, or this sum would not
    // fit.
    x = ggml_add(ctx, x, conv_module(g, g.norm(x, view.conv_norm_w, view.conv_norm_b), view, params));
    observe("after_conv", x);

    x = macaron_ff_residual(g, x, view.ff2_norm_w, view.ff2_norm_b, view.ff2_w1, view.ff2_b1, view.ff2_w2,
                            view.ff2_b2);
    observe("after_ff2", x);

    // Blocks without a final norm return the last residual sum as it stands.
    ggml_tensor * out = view.final_norm_w ? g.norm(x, view.final_norm_w, view.final_norm_b) : x;
    observe("out", out);
    return out;
}

}  // namespace transcribe::conformer
