/*
 * Builds, node by node, the ggml graph that turns mel features into encoder frames.
 * build_encoder_graph checks its arguments, hands over to build_zapformer or build_conformer, then
 * marks the result as an output and expands the graph from one final node. Both builders share
 * attend and attention_path, so the choice of attention kernel is made once per graph from the
 * backend name. Masks, positions, the language slot and the rotary matrices are created as graph
 * inputs and recorded in EncoderBuild. They hold no data until they are filled after allocation,
 * and a null pointer there means that the graph has no such input.
 */
#include "arch/gigaam/encoder.h"

#include "base/cpu.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/prec.h"
#include "base/tiled_attention.h"
#include "blocks/conformer.h"
#include "blocks/conv_gemm.h"
#include "blocks/elementwise.h"
#include "blocks/gated_depthwise.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace transcribe::gigaam {
namespace {

// Capacity given to ggml_new_graph_custom. ggml aborts when a graph outgrows it, so deeper models
// or extra nodes per layer have to stay below this count.
constexpr int kGraphNodes = 8192;
constexpr float kRmsEps = 1e-6f;
constexpr float kLayerUpdate = 0.25f;
constexpr float kConformerRopeBase = 5000.0f;

// Rows [first, first + n) of dimension 0 of a 2-D tensor, a view.
ggml_tensor * rows(ggml_context * ctx, ggml_tensor * x, int64_t first, int64_t n) {
    // Keeps the row stride of x, so the view is not contiguous when n is smaller than x->ne[0].
    // Operations that need packed data must copy it with ggml_cont first.
    return ggml_view_2d(ctx, x, n, x->ne[1], x->nb[1], static_cast<size_t>(first) * x->nb[0]);
}

struct SwishFit {
    float a, b, c, d;
};
constexpr SwishFit kSwish = {0.68320286f, -0.31602f, -0.0128980065f, 0.13324858f};
// A separate fit, used just for the first pointwise convolution of the ConvNeXt block; the other
// fitted activations take kSwish.
constexpr SwishFit kSwishPw1 = {0.6395216f, -2.0870407f, -0.021007253f, 0.23033164f};

// SiLU, or the fitted variant SiLU(a x + b) + c x + d.
ggml_tensor * act(ggml_context * ctx, ggml_tensor * x, bool swish, const SwishFit & fit = kSwish) {
    if (!swish) return ggml_silu(ctx, x);
    // The offset d brings the curve back through zero. With kSwish, x = 0 gives SiLU(-0.31602) =
    // -0.13325, and adding 0.13325 leaves about 0. The four constants therefore belong together
    // and cannot be tuned one at a time.
    ggml_tensor * y = ggml_silu(ctx, ggml_scale_bias(ctx, x, fit.a, fit.b));
    y = ggml_add(ctx, y, ggml_scale(ctx, x, fit.c));
    return ggml_scale_bias(ctx, y, 1.0f, fit.d);
}

// How a graph attends: two products and a softmax, ggml's flash kernel, or
// our tiled kernel.
enum class AttentionPath { Unfused, Flash, Tiled };

// Scaled dot-product attention of per-head views [dh, heads, T, B] (any
// strides); `mask` is added to the scores, `f16_mask` goes to flash attention.
// Returns [dv * heads, T, B].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     ggml_tensor * f16_mask, AttentionPath path, float scale) {
    const int64_t dv = v->ne[0], heads = v->ne[1], t = v->ne[2], b = v->ne[3];
    // The tiled kernel takes the views unpermuted, with heads before time, and the plain mask. The
    // permutations below serve the other two paths.
    if (path == AttentionPath::Tiled)
        return ggml_reshape_3d(ctx, tiled_attention(ctx, q, k, v, mask, scale), dv * heads, t, b);
    // Time moves next to the head width, so that each matrix product runs over one head of one
    // batch item.
    ggml_tensor * qh = ggml_permute(ctx, q, 0, 2, 1, 3);  // [dh, T, heads, B]
    ggml_tensor * kh = ggml_permute(ctx, k, 0, 2, 1, 3);
    if (path == AttentionPath::Flash) {
        ggml_tensor * vh = ggml_permute(ctx, v, 0, 2, 1, 3);
        ggml_tensor * o = prec_set_acc(
            ggml_flash_attn_ext(ctx, ggml_cont(ctx, qh), ggml_cont(ctx, kh), ggml_cont(ctx, vh), f16_mask, scale, 0, 0));
        return ggml_reshape_3d(ctx, o, dv * heads, t, b);  // result is [dv, heads, T, B]
    }
    // Keys come first, so dimension 0 of the scores runs over the keys. That is the dimension
    // ggml's softmax normalises, and the one a mask of shape [T_k, 1, 1, B] lines up with.
    ggml_tensor * scores = ggml_mul_mat(ctx, ggml_cont(ctx, kh), ggml_cont(ctx, qh));  // [T_k, T_q, heads, B]
    // The mask is added before the softmax applies `scale`, so its values are scaled too. With 64
    // values per head the factor is 0.125, and a finite masking value must still be large enough
    // after that.
    if (mask) scores = ggml_add(ctx, scores, mask);
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // The values are transposed because ggml_mul_mat sums over dimension 0 of both operands, which
    // here has to be the key time T_k.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T_k, dv, heads, B]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, probs);                      // [dv, T_q, heads, B]
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), dv * heads, t, b);
}

// A fused kernel on every back end that is named: ggml's flash kernel keeps
// the F32 keys and values in F32 and, at these lengths, beats two products and
// a softmax; on the CPU our tiled kernel beats both where it runs. The
// environment's flash switches override it.
AttentionPath attention_path(const char * backend_name) {
    bool permitted = backend_name != nullptr, unused = permitted;
    flash::apply_env_overrides(permitted, unused);
    if (!permitted) return AttentionPath::Unfused;
    // The null test is repeated because `permitted` went to the overrides by reference. Should
    // they allow fusion without a backend name, `cpu` is false and the answer is Flash.
    const bool cpu = backend_name != nullptr && std::strcmp(backend_name, "CPU") == 0;
    return cpu && avx2_supported() ? AttentionPath::Tiled : AttentionPath::Flash;
}

// A convolution of the front end with its bias and, unless `fit` is null,
// its activation: SiLU inside the convolution's own node, the fitted variant
// after it.
ggml_tensor * frontend_conv(const Graph & g, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x,
                            const conv_gemm::Geometry & geometry, bool swish, const SwishFit * fit) {
    // For plain SiLU the coefficients in `fit` are not read; just its being non-null asks for an
    // activation. With a null `fit` the convolution stays linear in both modes.
    const bool fused = fit != nullptr && !swish;
    ggml_tensor * y =
        conv_gemm::conv_2d(g.ctx, w, x, b, geometry, fused ? elementwise::Then::Silu : elementwise::Then::Nothing);
    return fit != nullptr && swish ? act(g.ctx, y, true, *fit) : y;
}

// Causal 2-D front end: [T_mel, F] features to [d_model, T_enc].
ggml_tensor * zapformer_frontend(const Graph & g, const GigaamWeights & w, const GigaamHParams & hp,
                                 ggml_tensor * mel) {
    ggml_context * ctx = g.ctx;
    const int64_t f = mel->ne[1], t_mel = mel->ne[0];
    // Frequency becomes dimension 0 and time dimension 1, the two spatial axes of the
    // convolutions. The copy is needed because a transposed tensor is only a view and cannot be
    // reshaped.
    ggml_tensor * x = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, mel, t_mel, f))), f,
                                      t_mel, 1, 1);
    // Frequency padded on both sides, time only before: the front is causal.
    const conv_gemm::Geometry causal{1, 1, 1, 2, 0}, halve{2, 2, 0, 1, 1}, pointwise{};
    x = frontend_conv(g, w.fe_conv0_w, w.fe_conv0_b, x, causal, hp.swish, &kSwish);
    x = frontend_conv(g, w.fe_conv1_w, w.fe_conv1_b, x, halve, hp.swish, &kSwish);
    ggml_tensor * y = frontend_conv(g, w.fe_conv2_w, w.fe_conv2_b, x, halve, hp.swish, &kSwish);

    // ConvNeXt block.
    ggml_tensor * z = conv_gemm::conv_2d_depthwise(ctx, w.fe_dw_w, y, w.fe_dw_b, causal, elementwise::Then::Nothing);
    z = frontend_conv(g, w.fe_pw1_w, w.fe_pw1_b, z, pointwise, hp.swish, &kSwishPw1);
    z = frontend_conv(g, w.fe_pw2_w, w.fe_pw2_b, z, pointwise, hp.swish, nullptr);
    y = ggml_add(ctx, y, z);  // [F', T_enc, c2, 1]

    const int64_t fp = y->ne[0], t_enc = y->ne[1], c2 = y->ne[2];
    // Swaps time and channels, then flattens each frame into one row in which frequency varies
    // fastest within a channel. With F' = 16 and c2 = 128 a row has 2048 values, and fe_out_w
    // expects them in this order.
    y = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)), fp * c2, t_enc);
    return g.linear(w.fe_out_w, y, w.fe_out_b);
}

// What the layers of one stage share. The three masks stay null in downsampled stages and when no
// frames were padded.
struct StageContext {
    ggml_tensor * rope = nullptr;       // [q, q, t]
    ggml_tensor * attn_mask = nullptr;  // masked stage only
    ggml_tensor * f16_mask = nullptr;
    ggml_tensor * valid_mask = nullptr;
    ggml_tensor * language = nullptr;   // [embedding, 1]
    float valid_count = 1.0f;
    AttentionPath attention = AttentionPath::Unfused;
    bool swish = false;
};

// The feed-forward of x, added to `residual` where given.
ggml_tensor * feed_forward(const Graph & g, ggml_tensor * x, ggml_tensor * w_in, ggml_tensor * b_in,
                           ggml_tensor * w_out, ggml_tensor * b_out, bool swish, ggml_tensor * residual = nullptr) {
    ggml_tensor * h = swish ? act(g.ctx, g.linear(w_in, x, b_in), true) : g.linear_silu(w_in, x, b_in);
    return residual != nullptr ? g.add_linear(residual, w_out, h, b_out) : g.linear(w_out, h, b_out);
}

// One Zapformer layer on x [dim, t]; returns the normalised, conditioned output.
ggml_tensor * zapformer_layer(const Graph & g, ggml_tensor * x, const ZapformerLayerWeights & lw,
                              const ZapformerStageHParams & st, const StageContext & sc) {
    ggml_context * ctx = g.ctx;
    const int64_t t = x->ne[1], dim = st.dim, h = st.heads, q = st.qdim, v = st.vdim;
    // The first feed-forward already includes its residual x. Values and gates below are computed
    // from x1, while queries and keys come from x itself.
    ggml_tensor * x1 = feed_forward(g, x, lw.ff1_in_w, lw.ff1_in_b, lw.ff1_out_w, lw.ff1_out_b, sc.swish, x);

    // Queries and keys from the layer input, rotated per position.
    ggml_tensor * n = ggml_mul(ctx, ggml_rms_norm(ctx, x, kRmsEps), lw.attn_in_norm_w);
    // One projection gives 2h slots of q values per frame, queries first and keys after them. With
    // h = 4, slots 0 to 3 are queries and 4 to 7 keys, so one rotation covers both and the key
    // view starts h slots in.
    ggml_tensor * qk = ggml_reshape_3d(ctx, g.linear(lw.attn_qk_in_w, n, lw.attn_qk_in_b), q, 2 * h, t);
    qk = elementwise::rotate_pairs(ctx, qk, sc.rope);  // [q, 2h, t]
    ggml_tensor * query = ggml_view_4d(ctx, qk, q, h, t, 1, qk->nb[1], qk->nb[2], qk->nb[3], 0);
    ggml_tensor * key = ggml_view_4d(ctx, qk, q, h, t, 1, qk->nb[1], qk->nb[2], qk->nb[3],
                                     static_cast<size_t>(h) * qk->nb[1]);

    // Gated values and the output gate from x1.
    ggml_tensor * gates = g.linear(lw.attn_vg_in_w, x1, lw.attn_vg_in_b);  // [3 h v, t]
    ggml_tensor * value = elementwise::gated(ctx, rows(ctx, gates, 0, h * v), rows(ctx, gates, h * v, h * v));
    value = ggml_reshape_4d(ctx, value, v, h, t, 1);

    // ggml's flash kernel takes keys and values of one width.
    const AttentionPath path =
        sc.attention == AttentionPath::Flash && q != v ? AttentionPath::Unfused : sc.attention;
    // The scale follows q, the width of one query or key head, and not v, which may differ from
    // it.
    ggml_tensor * o = attend(ctx, query, key, value, sc.attn_mask, sc.f16_mask, path,
                             1.0f / std::sqrt(static_cast<float>(q)));
    o = elementwise::gated(ctx, ggml_reshape_2d(ctx, o, h * v, t), rows(ctx, gates, 2 * h * v, h * v));
    ggml_tensor * x2 = g.add_linear(x1, lw.attn_out_w, o, lw.attn_out_b);

    // x4 = x2 without the convolution module, else x3 + the second feed-forward.
    ggml_tensor * x4_a = x2, * x4_b = nullptr;
    if (st.conv_kernel > 0) {
        ggml_tensor * c = g.linear(lw.conv_in_w, x2, lw.conv_in_b);  // [2 dim, t]
        ggml_tensor * a = rows(ctx, c, 0, dim);
        // The mask holds one factor per frame and is applied ahead of both the time mean and the
        // depthwise convolution. A frame whose factor is zero thus adds nothing to the mean and
        // does not leak into its neighbours.
        if (sc.valid_mask) a = ggml_mul(ctx, a, sc.valid_mask);  // [dim, t], read in place otherwise
        ggml_tensor * gate = rows(ctx, c, dim, dim);
        // The factor t / valid_count turns a mean over t rows into one over the valid frames. With
        // 104 rows, 100 of them valid, and a sum of 200, the plain mean 200 / 104 times 1.04 gives
        // 2. Without padding the factor is 1.
        ggml_tensor * m =
            elementwise::time_mean(ctx, a, static_cast<float>(t) / sc.valid_count, lw.conv_weighted_mean_w);  // [dim, 1]
        ggml_tensor * z = gated_depthwise::build(ctx, a, lw.conv_dw_w, lw.conv_dw_b, m, gate,
                                                 sc.swish ? elementwise::Then::Nothing : elementwise::Then::Silu);
        if (sc.swish) z = act(ctx, z, true);
        ggml_tensor * x3 = g.add_linear(x2, lw.conv_out_w, z, lw.conv_out_b);
        x4_a = x3;
        // No residual is passed, so x4_b is the bare feed-forward output and the blend below does
        // the addition.
        x4_b = feed_forward(g, x3, lw.ff2_in_w, lw.ff2_in_b, lw.ff2_out_w, lw.ff2_out_b, sc.swish);
    }

    // rms_norm(x + 0.25 (x4 - x)) * w
    ggml_tensor * y = elementwise::blend_rms_norm(ctx, x, x4_a, x4_b, lw.out_norm_w, kLayerUpdate, kRmsEps);
    if (lw.film_w && sc.language) {
        // The first dim values scale around 1 and the next dim shift, so a projection of zeros
        // leaves y as it is. For y = 2, a scale output of 0.2 and a shift of 0.1 give 2 * 1.2 +
        // 0.1 = 2.5. The single language column broadcasts over the frames.
        ggml_tensor * f = g.linear(lw.film_w, sc.language, lw.film_b);  // [2 dim, 1]
        ggml_tensor * scale = ggml_scale_bias(ctx, ggml_view_1d(ctx, f, dim, 0), 1.0f, 1.0f);
        ggml_tensor * shift = ggml_view_1d(ctx, f, dim, static_cast<size_t>(dim) * f->nb[0]);
        y = ggml_add(ctx, ggml_mul(ctx, y, scale), shift);
    }
    return y;
}

// `global` counts layers across stages, not within one. If the first stage has 2 layers, layer 1
// of the second stage is number 3. An empty list conditions no layer.
bool is_film_layer(const GigaamHParams & hp, int32_t global) {
    for (int32_t l : hp.film_layers)
        if (l == global) return true;
    return false;
}

// Runs the front end, pads time to a multiple of the largest stage factor, passes the frames
// through the stages, cuts the padding off again and normalises. Between stages x keeps the shape
// [d_model, t_p], whatever resolution a stage works at inside.
EncoderBuild build_zapformer(Graph & g, const GigaamWeights & w, const GigaamHParams & hp, int n_mel,
                             const char * backend_name) {
    ggml_context * ctx = g.ctx;
    EncoderBuild b;
    const AttentionPath attention = attention_path(backend_name);
    b.mel_in = g.input(GGML_TYPE_F32, "mel.in", n_mel, hp.feat_in, 1);

    ggml_tensor * x = zapformer_frontend(g, w, hp, b.mel_in);
    b.subsample_out = g.stage(x, "enc.subsample.out", "encoder.subsample");
    const int64_t d = hp.d_model, t_enc = x->ne[1];
    b.n_valid = t_enc;

    const int64_t big = std::max<int64_t>(hp.max_downsampling, 1);
    // With a factor of 8, 100 frames get (8 - 4) % 8 = 4 more and become 104, while 96 frames get
    // none thanks to the outer modulo. Dividing t_p by a stage's factor below is exact only if
    // that factor divides max_downsampling.
    const int64_t pad = (big - t_enc % big) % big, t_p = t_enc + pad;
    if (pad > 0) {
        x = ggml_pad_ext(ctx, x, 0, 0, 0, static_cast<int>(pad), 0, 0, 0, 0);
        // Both masks exist only when frames were added, and later code takes a null mask to mean
        // no padding. Their dimensions of size 1 broadcast over features, queries and heads.
        b.valid_mask = g.input(GGML_TYPE_F32, "zap.valid_mask", 1, t_p, 1);
        b.attn_mask = g.input(GGML_TYPE_F32, "zap.attn_mask", t_p, 1, 1, 1);
    }
    // The rotary input is sized by the first stage and viewed by each stage, so the stages have to
    // agree on qdim.
    const int64_t q = hp.stages.front().qdim;
    b.rope = g.input(GGML_TYPE_F32, "zap.rope", q, q, t_p);

    ggml_tensor * language = nullptr;
    if (w.lang_embed) {
        b.language_slot = g.input(GGML_TYPE_I32, "zap.language_slot", 1);
        language = ggml_get_rows(ctx, w.lang_embed, b.language_slot);  // [embedding, 1]
    }
    ggml_tensor * f16_mask = nullptr;
    if (attention == AttentionPath::Flash && b.attn_mask) {
        // Flash attention wants a mask row for each query, so the single row is repeated t_p times
        // before the cast. ggml_new_tensor_2d only supplies the target shape. The result is built
        // once and shared by the full-resolution stages.
        ggml_tensor * full = ggml_repeat(ctx, b.attn_mask, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t_p, t_p));
        f16_mask = ggml_cast(ctx, full, GGML_TYPE_F16);
    }

    int32_t global = 0;
    for (size_t s = 0; s < hp.stages.size(); ++s) {
        const ZapformerStageHParams & st = hp.stages[s];
        const ZapformerStageWeights & sw = w.stages[s];
        const int64_t r = st.downsampling, t = t_p / r;
        ggml_tensor * u = x;
        if (r > 1) {
            // Downsampled stages get no mask of their own, so padded frames are zeroed here,
            // before they are merged with real ones.
            if (b.valid_mask) u = ggml_mul(ctx, u, b.valid_mask);
            // Stacks r neighbouring frames into one row without losing values: with d = 768 and r
            // = 2, [768, 104] becomes [1536, 52].
            u = ggml_reshape_2d(ctx, ggml_cont(ctx, u), d * r, t);
        }
        ggml_tensor * p = g.matmul(sw.proj_w, u);
        // `skip` gathers a weighted sum of the projected input and each layer's output. Entry 0 of
        // residual_scales weighs the input and entry j + 1 layer j, so the list needs one entry
        // more than the stage has layers.
        ggml_tensor * skip = ggml_scale(ctx, p, st.residual_scales[0]);
        ggml_tensor * h = ggml_scale(ctx, p, st.input_scale);

        StageContext sc;
        // Takes the first t matrices, so positions count in the stage's own frames: frame 3 of a
        // stage with r = 2 uses matrix 3, not 6.
        sc.rope = ggml_view_3d(ctx, b.rope, q, q, t, b.rope->nb[1], b.rope->nb[2], 0);
        if (r == 1) {
            sc.attn_mask = b.attn_mask;
            sc.f16_mask = f16_mask;
            sc.valid_mask = b.valid_mask;
        }
        // Full-resolution stages average over the real frames only. Downsampled ones count their t
        // rows, including any that hold padding.
        sc.valid_count = static_cast<float>(std::max<int64_t>(r == 1 ? t_enc : t, 1));
        sc.language = language;
        sc.attention = attention;
        sc.swish = hp.swish;
        for (int32_t j = 0; j < st.layers; ++j, ++global) {
            // A copy, so that clearing the FiLM pointers for this layer leaves the shared weights
            // untouched. zapformer_layer skips the conditioning when film_w is null.
            ZapformerLayerWeights lw = sw.layers[static_cast<size_t>(j)];
            if (!is_film_layer(hp, global)) lw.film_w = lw.film_b = nullptr;
            h = zapformer_layer(g, h, lw, st, sc);
            skip = elementwise::add_scaled(ctx, skip, h, st.residual_scales[static_cast<size_t>(j) + 1]);
        }
        // The residual is the stage input in its stacked shape, so proj_out_w must map back to d *
        // r values. The reshape below then unstacks the rows into t_p frames for the next stage.
        ggml_tensor * out = ggml_add(ctx, u, g.matmul(sw.proj_out_w, skip));
        const std::string name = "enc.stage." + std::to_string(s) + ".out";
        b.stage_outs.push_back(g.stage(out, name.c_str(), "encoder.stage"));
        x = r > 1 ? ggml_reshape_2d(ctx, out, d, t_p) : out;
    }

    // Padding goes before the final normalisation, so callers see exactly t_enc frames.
    if (pad > 0) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, t_enc, x->nb[1], 0));
    // ggml_rms_norm adds eps to the mean square, under the root. Squaring makes out_norm_eps act
    // as a floor on the RMS itself: 0.001 becomes 1e-6, whose root is 0.001.
    const float eps = hp.out_norm_eps * hp.out_norm_eps;
    x = ggml_scale(ctx, ggml_rms_norm(ctx, x, eps), hp.out_norm_scale);
    if (language && w.fusion0_w) {
        // The language term is one column that broadcasts over the frames, and the fusion output
        // is added to x as a residual.
        ggml_tensor * hidden = ggml_add(ctx, g.linear(w.fusion0_w, x, w.fusion0_b), g.matmul(w.fusion0_emb_w, language));
        x = ggml_add(ctx, x, g.linear(w.fusion1_w, ggml_relu(ctx, hidden), w.fusion1_b));
    }
    b.encoded = x;
    return b;
}

// Two strided convolutions shorten time, then each block applies half feed-forward, attention,
// convolution module, second feed-forward and a closing norm. For a batch with masks, padded
// frames are suppressed in the subsampling, in attention and in the convolution module, each
// through its own input.
EncoderBuild build_conformer(Graph & g, const GigaamWeights & w, const GigaamHParams & hp, int n_mel,
                             const char * backend_name, int n_batch, bool masks) {
    ggml_context * ctx = g.ctx;
    EncoderBuild b;
    const int64_t d = hp.d_model, h = hp.n_heads, dh = d / h, bsz = std::max(n_batch, 1);
    // Half-kernel padding with an odd kernel makes each stride-2 convolution return (n - 1) / 2 +
    // 1 frames. For 100 mel frames that is 50 and then 25, the same as 99 / 4 + 1, and the mask
    // lengths below rely on it.
    const int pad = (hp.subs_kernel_size - 1) / 2;
    b.mel_in = g.input(GGML_TYPE_F32, "mel.in", n_mel, hp.feat_in, bsz);
    const bool padded = bsz >= 2 && masks;
    if (padded) {
        b.subs_mask_s1 = g.input(GGML_TYPE_F32, "enc.pre_encode.mask_s1", (n_mel - 1) / 2 + 1, 1, bsz);
        b.subs_mask_s2 = g.input(GGML_TYPE_F32, "enc.pre_encode.mask_s2", (n_mel - 1) / 4 + 1, 1, bsz);
    }
    auto subsample = [&](ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * mask) {
        x = conformer::conv_1d_f32(g, kernel, x, 2, pad, 1);
        x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, bias, 1, ggml_nelements(bias), 1)));
        // Masked after each convolution, so that the next one does not mix padded frames into real
        // ones.
        return mask ? ggml_mul(ctx, x, mask) : x;
    };
    ggml_tensor * x = subsample(b.mel_in, w.pre_conv0_w, w.pre_conv0_b, b.subs_mask_s1);
    x = subsample(x, w.pre_conv2_w, w.pre_conv2_b, b.subs_mask_s2);  // [T_enc, d, B]
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    b.subsample_out = g.stage(x, "enc.subsample.out", "encoder.subsample");
    const int64_t t_enc = x->ne[1];
    // Without blocks `encoded` stays null, and build_encoder_graph ends the graph at the
    // subsampling output.
    if (hp.n_layers < 1) return b;

    if (padded) {
        // The two masks carry the batch in different dimensions: attention scores are [T_k, T_q,
        // heads, B], whereas the convolution module's mask has it in dimension 2.
        b.attn_pad_mask = g.input(GGML_TYPE_F32, "enc.attn_pad_mask", t_enc, 1, 1, bsz);
        b.conv_pad_mask = g.input(GGML_TYPE_F32, "enc.conv_pad_mask", t_enc, 1, bsz, 1);
    }
    b.positions = g.input(GGML_TYPE_I32, "enc.positions", t_enc);

    conformer::BlockParams params;
    params.d_model = static_cast<int32_t>(d);
    params.n_heads = static_cast<int32_t>(h);
    params.kernel_size = hp.conv_kernel;
    const AttentionPath attention = attention_path(backend_name);
    params.flash_attn = attention != AttentionPath::Unfused;
    params.direct_pw = conformer::detect_direct_pw(backend_name);
    params.direct_dw = true;
    params.conv_frame_mask = b.conv_pad_mask;
    params.conv_norm_kind = conformer::kConvLayerNorm;
    // ggml's flash kernel here takes no padding mask; ours does.
    const AttentionPath path =
        attention == AttentionPath::Flash && b.attn_pad_mask != nullptr ? AttentionPath::Unfused : attention;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));

    std::vector<ggml_tensor *> block_outs;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const GigaamBlock & blk = w.blocks[static_cast<size_t>(i)];
        x = conformer::macaron_ff_residual(g, x, blk.norm_ff1_w, blk.norm_ff1_b, blk.ff1_linear1_w, blk.ff1_linear1_b,
                                           blk.ff1_linear2_w, blk.ff1_linear2_b);
        ggml_tensor * a = g.norm(x, blk.norm_attn_w, blk.norm_attn_b);
        // The rotation acts on the normalised input, cut into heads, before the query and key
        // projections. Moving it after them would change the result. Values are projected from the
        // unrotated `a`. Time has to be dimension 2 here, with one position per frame.
        ggml_tensor * rotated = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, dh, h, t_enc, bsz), b.positions, nullptr,
                                              static_cast<int>(dh), GGML_ROPE_TYPE_NEOX, 0, kConformerRopeBase, 1.0f,
                                              0.0f, 1.0f, 32.0f, 1.0f);
        rotated = ggml_reshape_3d(ctx, rotated, d, t_enc, bsz);
        auto per_head = [&](ggml_tensor * t) { return ggml_reshape_4d(ctx, t, dh, h, t_enc, bsz); };
        ggml_tensor * query = per_head(g.linear(blk.attn_q_w, rotated, blk.attn_q_b));
        ggml_tensor * key = per_head(g.linear(blk.attn_k_w, rotated, blk.attn_k_b));
        ggml_tensor * value = per_head(g.linear(blk.attn_v_w, a, blk.attn_v_b));
        // No F16 mask is needed, because `path` is Flash only when there is no padding mask.
        ggml_tensor * o = attend(ctx, query, key, value, b.attn_pad_mask, nullptr, path, scale);
        x = ggml_add(ctx, x, g.linear(blk.attn_out_w, o, blk.attn_out_b));
        if (i == 0) g.stage(x, "enc.block.0.after_attn", "encoder.block.0");

        conformer::BlockView view{};
        view.pw1_w = blk.conv_pw1_w;
        view.pw1_b = blk.conv_pw1_b;
        view.dw_w = blk.conv_dw_w;
        view.dw_b = blk.conv_dw_b;
        view.conv_ln_w = blk.conv_ln_w;
        view.conv_ln_b = blk.conv_ln_b;
        view.pw2_w = blk.conv_pw2_w;
        view.pw2_b = blk.conv_pw2_b;
        x = ggml_add(ctx, x, conformer::conv_module(g, g.norm(x, blk.norm_conv_w, blk.norm_conv_b), view, params));
        if (i == 0) g.stage(x, "enc.block.0.after_conv", "encoder.block.0");
        x = conformer::macaron_ff_residual(g, x, blk.norm_ff2_w, blk.norm_ff2_b, blk.ff2_linear1_w, blk.ff2_linear1_b,
                                           blk.ff2_linear2_w, blk.ff2_linear2_b);
        x = g.norm(x, blk.norm_out_w, blk.norm_out_b);
        block_outs.push_back(x);
    }
    // After the loop: the last block may also be block 0 or the middle one.
    const std::pair<int32_t, const char *> probes[] = {
        {0, "encoder.block.0"}, {hp.n_layers / 2 - 1, "encoder.block.mid"}, {hp.n_layers - 1, "encoder.block.last"}};
    for (const auto & [index, label] : probes) {
        if (index < 0) continue;
        const std::string name = "enc.block." + std::to_string(index) + ".out";
        g.stage(block_outs[static_cast<size_t>(index)], name.c_str(), label);
    }
    b.encoded = ggml_cont(ctx, x);
    return b;
}

}  // namespace

// On success the graph ends in final_node: the encoded frames, their transposed copy while dumps
// are on, or the subsampling output when there are no blocks. Callers can tell failure by a null
// `graph`.
EncoderBuild build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                 int n_mel_frames, const char * backend_name, int n_batch, bool batch_masks) {
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return {};
    }
    const bool zapformer = hp.encoder_kind == ENCODER_ZAPFORMER;
    if (zapformer && n_batch >= 2) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "gigaam encoder: the Zapformer graph encodes one utterance (n_batch=%d); batches go through "
                "run_batch_per_utterance",
                n_batch);
        return {};
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    g.int8 = w.int8;
    EncoderBuild b = zapformer ? build_zapformer(g, w, hp, n_mel_frames, backend_name)
                               : build_conformer(g, w, hp, n_mel_frames, backend_name, n_batch, batch_masks);
    if (b.mel_in == nullptr) return {};
    b.final_node = b.subsample_out;
    if (b.encoded) {
        ggml_set_name(b.encoded, "rnnt.encoded");
        // Marking it as an output keeps the allocator from reusing its memory, so it can still be
        // read after the run even when the dump copy is the final node.
        ggml_set_output(b.encoded);
        b.final_node = b.encoded;
        if (g.dump) b.final_node = g.stage(ggml_cont(ctx, ggml_transpose(ctx, b.encoded)), "enc.out", "encoder.out");
    }
    b.dumped = std::move(g.dumped);
    b.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    // Only nodes that final_node depends on enter the graph; a tensor built on the side would not
    // be computed.
    ggml_build_forward_expand(b.graph, b.final_node);
    return b;
}

// Each matrix is zero except for 2 x 2 rotation blocks on its diagonal, one per pair of
// components. With q = 4 and base 10000 the pairs turn by 1 and 0.01 radians per position.
std::vector<float> zapformer_rope_table(int q, int positions, float base) {
    std::vector<float> m(static_cast<size_t>(q) * q * positions, 0.0f);
    const int even = q - q % 2;
    for (int i = 0; i < q / 2; ++i) {
        const float inv = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(even));
        for (int j = 0; j < positions; ++j) {
            const float angle = static_cast<float>(j) * inv;
            // Rounding to half precision and back limits the table to values FP16 can hold:
            // cos(0.01) = 0.99995 becomes 1. Dropping the round trip would change the encoder's
            // output slightly.
            const float c = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::cos(angle)));
            const float s = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::sin(angle)));
            float * mat = m.data() + static_cast<size_t>(j) * q * q;
            const size_t r0 = static_cast<size_t>(2 * i) * q, r1 = r0 + q;
            mat[r0 + 2 * i] = c;
            mat[r0 + 2 * i + 1] = -s;
            mat[r1 + 2 * i] = s;
            mat[r1 + 2 * i + 1] = c;
        }
    }
    return m;
}

// Does nothing for a Conformer build, which has no `rope`. Taking the sizes from the tensor keeps
// the table and the upload equally large.
void fill_zapformer_rope_tables(const EncoderBuild & build, const GigaamHParams & hp) {
    if (build.rope == nullptr) return;
    const std::vector<float> table = zapformer_rope_table(static_cast<int>(build.rope->ne[0]),
                                                          static_cast<int>(build.rope->ne[2]), hp.rope_base);
    ggml_backend_tensor_set(build.rope, table.data(), 0, table.size() * sizeof(float));
}

}  // namespace transcribe::gigaam
