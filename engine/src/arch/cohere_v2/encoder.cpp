/*
 * Describes the encoder as a ggml graph and, in a separate step, uploads the inputs that graph
 * needs. Mel frames pass through strided convolutions, then conformer blocks with rotary
 * attention, then a projection to enc_out; CTC and boundary heads can branch off chosen blocks.
 * The build records mask tensors, valid counts and the output length in EncoderGraph, and the fill
 * reads them back, so it must run after the graph's tensors have been allocated. The mel input is
 * not written by the fill. Mask inputs are created only where padding remains, so a clip without
 * padding gets a graph without them.
 */
#include "arch/cohere_v2/encoder.h"

#include "base/dump.h"
#include "base/graph.h"
#include "blocks/conformer.h"

#include <ggml-backend.h>

#include <cmath>
#include <limits>

namespace transcribe::cohere_v2 {
namespace {

// Frames after a convolution of kernel k, stride s and padding p.
int32_t conv_out(int32_t n, int32_t k, int32_t s, int32_t p) {
    // Floor division, spelled out because C++ truncates toward zero. For k = 3, s = 2, p = 1, 100
    // frames give 99 / 2 + 1 = 50, and 0 frames give a = -1, floor -1, hence 0; truncation would
    // report 1.
    const int32_t a = n + 2 * p - k;
    return (a >= 0 ? a / s : -((-a + s - 1) / s)) + 1;
}

// Holds references to the caller's arguments and to the result under construction, so it must not
// outlive the build call. Its methods add nodes to ctx and record dumps and masks in out.
struct Builder {
    ggml_context * ctx;
    const HParams & hp;
    const EncoderConfig & cfg;
    EncoderGraph & out;
    bool dumping;

    // Returns t itself, so the graph is wired the same way with or without dumping; what the debug
    // helper returns goes to out.dumps and is expanded at the end of the build.
    ggml_tensor * mark(ggml_tensor * t, const std::string & name) {
        if (!dumping) return t;
        ggml_set_name(t, name.c_str());
        out.dumps.emplace_back(name, debug::mark_tensor_for_dump(t));
        return t;
    }

    ggml_tensor * rms(ggml_tensor * x, ggml_tensor * w, float eps) const {
        return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
    }
    ggml_tensor * rms(ggml_tensor * x, ggml_tensor * w) const { return rms(x, w, hp.enc_rms_norm_eps); }

    ggml_tensor * linear(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const {
        ggml_tensor * y = ggml_mul_mat(ctx, w, x);
        return b != nullptr ? ggml_add(ctx, y, b) : y;
    }

    // Both paths compute silu(gate) * up. ggml_swiglu activates the first half of each row and
    // multiplies by the second, so the packed matrix must hold gate before up.
    ggml_tensor * ffn(ggml_tensor * x, ggml_tensor * gate_w, ggml_tensor * gate_b, ggml_tensor * up_w,
                      ggml_tensor * up_b, ggml_tensor * down_w, ggml_tensor * down_b, ggml_tensor * packed_w,
                      ggml_tensor * packed_b, bool dump, const std::string & name) {
        ggml_tensor * h = packed_w != nullptr
                              ? ggml_swiglu(ctx, linear(packed_w, x, packed_b))
                              : ggml_swiglu_split(ctx, linear(gate_w, x, gate_b), linear(up_w, x, up_b));
        if (dump) mark(h, name + ".swiglu");
        ggml_tensor * y = linear(down_w, h, down_b);
        if (dump) mark(y, name + ".out");
        return y;
    }

    // The shape [1, frames, 1, 1] broadcasts over frequency and channels. Index 0 belongs to the
    // first convolution, 2j + 1 and 2j + 2 to the depthwise and pointwise steps of stage j; with
    // three stages the highest is 4, within the six slots reserved.
    ggml_tensor * mask_input(int index, int64_t frames, int32_t valid) {
        char name[32];
        std::snprintf(name, sizeof(name), "enc.sub_mask.%d", index);
        ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames, 1, 1);
        ggml_set_name(m, name);
        ggml_set_input(m);
        out.sub_masks[static_cast<size_t>(index)] = m;
        out.sub_valid[static_cast<size_t>(index)] = valid;
        return m;
    }
};

}  // namespace

// Pairs element j with element j + half, not with its neighbour: [1, 2, 3, 4] gives rot = [-3, -4,
// 1, 2]. The views take their strides from x, so x may itself be a strided view, as the packed q
// and k are. Its first dimension must be even and its fourth 1.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * cos, ggml_tensor * sin) {
    const int64_t half = x->ne[0] / 2;
    ggml_tensor * first = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor * second =
        ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(half) * x->nb[0]);
    ggml_tensor * rot = ggml_concat(ctx, ggml_neg(ctx, second), first, 0);
    return ggml_add(ctx, ggml_mul(ctx, x, cos), ggml_mul(ctx, rot, sin));
}

// Writes one row of dim values per position, with the second half repeating the first to match the
// pairing in rope(). For theta = 10000 and dim = 4 the inverse frequencies are 1 and 0.01, so
// position 3 gets the cosines of 3, 0.03, 3, 0.03. A count or dim of zero or less yields empty
// tables.
void rope_tables(float theta, int dim, int start, int count, std::vector<float> & cos, std::vector<float> & sin) {
    const int half = dim / 2;
    const size_t n = count > 0 && dim > 0 ? static_cast<size_t>(count) * static_cast<size_t>(dim) : 0;
    cos.assign(n, 0.0f);
    sin.assign(n, 0.0f);
    if (n == 0) return;
    std::vector<float> inv(static_cast<size_t>(half));
    for (int j = 0; j < half; ++j) {
        // The power is taken in double and rounded to float before the reciprocal, and the angle
        // below is a float product. Moving a rounding step changes the last bits of the tables.
        const auto power = static_cast<float>(
            std::pow(static_cast<double>(theta), static_cast<double>(static_cast<float>(2 * j) / static_cast<float>(dim))));
        inv[static_cast<size_t>(j)] = 1.0f / power;
    }
    for (int r = 0; r < count; ++r) {
        const auto p = static_cast<float>(start + r);
        float * c = cos.data() + static_cast<size_t>(r) * dim;
        float * s = sin.data() + static_cast<size_t>(r) * dim;
        for (int j = 0; j < half; ++j) {
            const float a = p * inv[static_cast<size_t>(j)];
            c[j] = c[j + half] = static_cast<float>(std::cos(static_cast<double>(a)));
            s[j] = s[j + half] = static_cast<float>(std::sin(static_cast<double>(a)));
        }
    }
}

// A 1-D convolution over channel-first data, x being [C_in, T], done as one matrix product per
// kernel tap and summed to [C_out, T]. It needs 2 * pad >= dilation * (k - 1), or the last view
// runs past the padded rows: k = 3, dilation 2, pad 2 and T = 10 give 14 rows, with taps starting
// at rows 0, 2 and 4.
ggml_tensor * conv1d_taps(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int pad, int dilation) {
    const int64_t k = w->ne[0], c_in = w->ne[1], c_out = w->ne[2], t = x->ne[1];
    ggml_tensor * padded = ggml_pad_ext(ctx, x, 0, 0, pad, pad, 0, 0, 0, 0);
    // Made contiguous so that each tap is one dense [C_in, C_out] matrix that a plain 2-D view can
    // select.
    ggml_tensor * taps = ggml_cont(ctx, ggml_permute(ctx, w, 2, 0, 1, 3));  // [C_in, C_out, K]
    ggml_tensor * sum = nullptr;
    for (int64_t i = 0; i < k; ++i) {
        ggml_tensor * wi = ggml_view_2d(ctx, taps, c_in, c_out, taps->nb[1], static_cast<size_t>(i) * taps->nb[2]);
        ggml_tensor * xi = ggml_view_2d(ctx, padded, c_in, t, padded->nb[1],
                                        static_cast<size_t>(i * dilation) * padded->nb[1]);
        ggml_tensor * y = ggml_mul_mat(ctx, wi, xi);
        sum = sum == nullptr ? y : ggml_add(ctx, sum, y);
    }
    return sum;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const EncoderConfig & cfg) {
    EncoderGraph out;
    out.graph = ggml_new_graph_custom(ctx, 32768, false);
    const int L = cfg.dump_level;
    const bool lf = cfg.long_form;
    Builder b{ctx, hp, cfg, out, L > 0 && debug::enabled()};
    const Graph g(ctx, hp.enc_rms_norm_eps);
    const int32_t E = hp.enc_d_model, H = hp.enc_n_heads, D = hp.enc_head_dim, M = hp.num_mel_bins;
    const int32_t k = hp.subsampling_kernel, s = hp.subsampling_stride, p = (k - 1) / 2, C = hp.subsampling_channels;
    const int stages = hp.n_subsampling_stages;
    // Entries stay null where a stage has no padding, and the fill skips those.
    out.sub_masks.assign(static_cast<size_t>(2 * stages), nullptr);
    out.sub_valid.assign(static_cast<size_t>(2 * stages), 0);

    out.mel_in = g.input(GGML_TYPE_F32, "enc.mel.in", cfg.n_frames, M);
    // The input stores time along its first dimension; the transpose makes frequency the width and
    // time the height for the 2-D convolutions.
    ggml_tensor * x = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_transpose(ctx, out.mel_in)), M, cfg.n_frames, 1, 1);

    int32_t total = cfg.n_frames, valid = cfg.n_sub_frames, width = M;
    // Captures total and valid by reference, so both must be advanced past a convolution before
    // its output is masked. With k = 3 and s = 2, 400 frames of which 320 are valid become 200 and
    // 160, and the mask zeroes the last 40.
    auto masked = [&](ggml_tensor * t, int index) {
        return valid < total ? ggml_mul(ctx, t, b.mask_input(index, total, valid)) : t;
    };
    // First convolution: one im2col and one product.
    {
        // The kernel gives im2col its shape only; its values enter in the product. With the
        // patches as first operand the result is [positions, C], which reshapes straight to
        // [width, height, C].
        ggml_tensor * cols = ggml_im2col(ctx, w.pre_encode_conv0_w, x, s, s, p, p, 1, 1, true, GGML_TYPE_F32);
        const int64_t ow = cols->ne[1], oh = cols->ne[2];
        ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh),
                                       ggml_reshape_2d(ctx, w.pre_encode_conv0_w, int64_t{k} * k, C));
        x = ggml_reshape_4d(ctx, y, ow, oh, C, 1);
        x = conformer::add_conv_bias(g, x, w.pre_encode_conv0_b);
        total = conv_out(total, k, s, p), valid = conv_out(valid, k, s, p), width = conv_out(width, k, s, p);
        // Masking follows the bias, which would otherwise make padded frames nonzero again. SiLU
        // maps 0 to 0, so they stay zero into the next convolution.
        x = ggml_silu(ctx, masked(x, 0));
    }
    for (int j = 0; j + 1 < stages; ++j) {
        const size_t J = static_cast<size_t>(j);
        x = cfg.direct_depthwise ? conformer::conv_2d_dw_direct_f32(g, w.pre_encode_dw_w[J], x, s, s, p, p, 1, 1)
                                 : conformer::conv_2d_dw_f32(g, w.pre_encode_dw_w[J], x, s, s, p, p, 1, 1);
        x = conformer::add_conv_bias(g, x, w.pre_encode_dw_b[J]);
        total = conv_out(total, k, s, p), valid = conv_out(valid, k, s, p), width = conv_out(width, k, s, p);
        x = masked(x, 2 * j + 1);
        const int64_t ow = x->ne[0], oh = x->ne[1];
        ggml_tensor * y;
        // A 1 x 1 convolution is a matrix product over channels. The direct path moves channels
        // first and skips im2col; both paths leave y as [positions, C].
        if (cfg.direct_pointwise) {
            ggml_tensor * cf = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H]
            y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cf, C, ow * oh), ggml_reshape_2d(ctx, w.pre_encode_pw_w[J], C, C));
        } else {
            ggml_tensor * cols = ggml_im2col(ctx, w.pre_encode_pw_w[J], x, 1, 1, 0, 0, 1, 1, true, GGML_TYPE_F32);
            y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh),
                             ggml_reshape_2d(ctx, w.pre_encode_pw_w[J], C, C));
        }
        x = conformer::add_conv_bias(g, ggml_reshape_4d(ctx, y, ow, oh, C, 1), w.pre_encode_pw_b[J]);
        x = ggml_silu(ctx, masked(x, 2 * j + 2));
    }
    const int32_t T = total, V = valid;
    out.n_frames_out = T;
    out.n_valid = V;
    // Flatten (feature = channel x width + frequency) and project.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), int64_t{width} * C, T);
    // Each row is now one subsampled frame. A width of 128 mel bins halved by three stages is 16,
    // so with C = 256 the projection takes 4096 features.
    ggml_tensor * h = b.linear(w.pre_encode_out_w, x, w.pre_encode_out_b);
    if (!lf && L >= 2) b.mark(h, "enc.pre_encode.out");

    out.rope_cos = g.input(GGML_TYPE_F32, "enc.rope.cos", D, T);
    out.rope_sin = g.input(GGML_TYPE_F32, "enc.rope.sin", D, T);
    // The unit dimension lets one table row per frame broadcast over all heads of q and k, which
    // are [D, H, T].
    ggml_tensor * cos = ggml_reshape_3d(ctx, out.rope_cos, D, 1, T);
    ggml_tensor * sin = ggml_reshape_3d(ctx, out.rope_sin, D, 1, T);
    // Without padding both masks stay null: the softmax accepts a null mask, and the convolution
    // module tests for it.
    if (V < T) {
        out.attn_mask = g.input(GGML_TYPE_F32, "enc.attn_mask", T, T);
        out.conv_mask = g.input(GGML_TYPE_F32, "enc.conv_mask", 1, T);
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
    const int last = hp.enc_n_layers - 1;
    // These are set when the loop reaches the configured layers, so with the heads enabled both
    // layer indices must lie in 0..last.
    ggml_tensor * ctc_src = nullptr, * boundary_src = nullptr;
    for (int l = 0; l <= last; ++l) {
        const EncBlock & e = w.enc_blocks[static_cast<size_t>(l)];
        const bool marked = l == 0 || l == last || l == hp.ts_ctc_layer || l == hp.ts_boundary_layer;
        const bool detail = !lf && L == 3 && marked;
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "enc.block.%d", l);
        const std::string name = prefix;

        ggml_tensor * t = b.rms(h, e.norm_ff1);
        if (detail) b.mark(t, name + ".ff1.norm");
        t = b.ffn(t, e.ff1_gate_w, e.ff1_gate_b, e.ff1_up_w, e.ff1_up_b, e.ff1_down_w, e.ff1_down_b, e.ff1_gate_up_w,
                  e.ff1_gate_up_b, detail, name + ".ff1");
        h = ggml_add(ctx, h, ggml_scale(ctx, t, hp.enc_ffn_residual_scale));

        ggml_tensor * a = b.rms(h, e.norm_attn);
        if (detail) b.mark(a, name + ".attn.norm");
        ggml_tensor * q, * kk, * v;
        if (e.attn_qkv_w != nullptr) {
            // One product yields q, k and v side by side in each row. For E = 1024 and D = 64 the
            // views start at bytes 0, 4096 and 8192 and step 256 bytes per head; H * D must equal
            // E.
            ggml_tensor * qkv = ggml_mul_mat(ctx, e.attn_qkv_w, a);  // [3E, T]
            const size_t f = sizeof(float), row = static_cast<size_t>(D) * f;
            q = ggml_view_3d(ctx, qkv, D, H, T, row, qkv->nb[1], 0);
            kk = ggml_view_3d(ctx, qkv, D, H, T, row, qkv->nb[1], static_cast<size_t>(E) * f);
            v = ggml_view_3d(ctx, qkv, D, H, T, row, qkv->nb[1], 2 * static_cast<size_t>(E) * f);
        } else {
            q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, e.attn_q_w, a), D, H, T);
            kk = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, e.attn_k_w, a), D, H, T);
            v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, e.attn_v_w, a), D, H, T);
        }
        // Queries and keys are normalised per head before they are rotated; values get neither
        // step.
        q = rope(ctx, b.rms(q, e.attn_q_norm), cos, sin);
        kk = rope(ctx, b.rms(kk, e.attn_k_norm), cos, sin);
        // Moving heads to the third dimension makes the product run per head. Scores come out as
        // [keys, queries, H], and the softmax works along the keys, where the mask's minus
        // infinity removes padded frames.
        ggml_tensor * scores = ggml_mul_mat(ctx, ggml_permute(ctx, kk, 0, 2, 1, 3), ggml_permute(ctx, q, 0, 2, 1, 3));
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, out.attn_mask, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, D, H]
        ggml_tensor * o = ggml_mul_mat(ctx, vt, probs);                      // [D, T, H]
        // The permuted result is not contiguous, and a reshape requires that, hence the copy
        // before the heads are joined into rows of E.
        o = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), E, T);
        o = b.linear(e.attn_out_w, o, e.attn_out_b);
        if (detail) b.mark(o, name + ".attn.out");
        h = ggml_add(ctx, h, o);

        ggml_tensor * c = b.rms(h, e.norm_conv);
        if (detail) b.mark(c, name + ".conv.norm");
        c = b.linear(e.conv_pw1_w, c, e.conv_pw1_b);  // [2E, T]
        // The gate is the second half here, the reverse of the feed-forward layout, so the two
        // splits are not interchangeable.
        ggml_tensor * value = ggml_view_2d(ctx, c, E, T, c->nb[1], 0);
        ggml_tensor * gate = ggml_view_2d(ctx, c, E, T, c->nb[1], static_cast<size_t>(E) * sizeof(float));
        c = ggml_mul(ctx, value, ggml_sigmoid(ctx, gate));
        // Padding is zeroed before the depthwise convolution; otherwise its kernel would carry
        // padded frames into the last valid ones.
        if (out.conv_mask != nullptr) c = ggml_mul(ctx, c, out.conv_mask);
        const int pad = (hp.enc_conv_kernel - 1) / 2;
        // ggml_ssm_conv adds no padding of its own, so both sides are padded first. An odd kernel
        // keeps the length: kernel 9 pads 4 a side, and 100 frames become 108, then 108 - 8 = 100.
        // It also returns channels first, which saves a transpose back.
        c = ggml_pad_ext(ctx, ggml_cont(ctx, ggml_transpose(ctx, c)), pad, pad, 0, 0, 0, 0, 0, 0);  // [T + 2pad, E]
        c = ggml_ssm_conv(ctx, ggml_reshape_3d(ctx, c, T + 2 * pad, E, 1),
                          ggml_reshape_2d(ctx, e.conv_dw_w, hp.enc_conv_kernel, E));  // [E, T, 1]
        c = ggml_reshape_2d(ctx, c, E, T);
        if (e.conv_dw_b != nullptr) c = ggml_add(ctx, c, e.conv_dw_b);
        // Batch norm reduced to one multiply and one add. bn_scale and bn_shift come from
        // derive_weights, which must have run before this graph is built.
        c = ggml_silu(ctx, ggml_add(ctx, ggml_mul(ctx, c, e.bn_scale), e.bn_shift));
        c = b.linear(e.conv_pw2_w, c, e.conv_pw2_b);
        if (detail) b.mark(c, name + ".conv.out");
        h = ggml_add(ctx, h, c);

        t = b.rms(h, e.norm_ff2);
        if (detail) b.mark(t, name + ".ff2.norm");
        t = b.ffn(t, e.ff2_gate_w, e.ff2_gate_b, e.ff2_up_w, e.ff2_up_b, e.ff2_down_w, e.ff2_down_b, e.ff2_gate_up_w,
                  e.ff2_gate_up_b, detail, name + ".ff2");
        h = ggml_add(ctx, h, ggml_scale(ctx, t, hp.enc_ffn_residual_scale));
        if (!lf && (L == 3 || (L == 2 && marked))) b.mark(h, name + ".out");
        // The heads read the block's full output, after its last residual and before the final
        // norm.
        if (l == hp.ts_ctc_layer) ctc_src = h;
        if (l == hp.ts_boundary_layer) boundary_src = h;
    }
    h = b.rms(h, w.enc_final_norm);
    if ((!lf && L >= 2) || (lf && L >= 1)) b.mark(h, "enc.final");
    out.enc_out = ggml_mul_mat(ctx, w.enc_dec_proj, h);
    ggml_set_name(out.enc_out, "enc_dec_proj.out");
    // Marked as an output so that the graph allocator does not reuse its memory for later nodes.
    ggml_set_output(out.enc_out);
    if (!lf && L >= 2) b.mark(out.enc_out, "enc_dec_proj.out");
    ggml_build_forward_expand(out.graph, out.enc_out);

    if (cfg.with_timestamp_heads == 1) {
        const bool heads_dumped = (!lf && L >= 2) || (lf && L >= 1), full = !lf && L == 3;
        out.ctc_logits = b.linear(w.ctc_w, ctc_src, w.ctc_b);
        ggml_set_output(out.ctc_logits);
        if (heads_dumped) b.mark(out.ctc_logits, "ctc.logits");
        ggml_build_forward_expand(out.graph, out.ctc_logits);

        const int32_t Mb = hp.ts_boundary_hidden_size, F = hp.subsampling_factor, n = cfg.n_sub_frames;
        // Columns past V are cut off here, so the boundary head, unlike the CTC head, never sees
        // padded encoder frames.
        ggml_tensor * src = ggml_view_2d(ctx, boundary_src, E, V, boundary_src->nb[1], 0);
        ggml_tensor * enc = b.linear(w.boundary_enc_proj_w, src, w.boundary_enc_proj_b);  // [Mb, V]
        if (full) b.mark(enc, "wbh.enc_proj");
        // Brings encoder frames back to the mel rate by repeating each F times; the F axis stays
        // separate until the subframe embedding has been added.
        ggml_tensor * sub = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, enc, Mb, 1, V), Mb, F, V, 1);
        sub = ggml_reshape_2d(ctx, ggml_add(ctx, sub, w.boundary_subframe_emb), Mb, int64_t{F} * V);
        // Subsampling rounds up, so the copies can overshoot: 100 frames with F = 8 give V = 13
        // and 104 columns, cut to 100. F * V must not be below n, or the sum with the mel branch
        // would not fit.
        if (int64_t{F} * V > n) sub = ggml_view_2d(ctx, sub, Mb, n, sub->nb[1], 0);
        const int mel_pad = (hp.ts_boundary_mel_proj_kernel - 1) / 2;
        ggml_tensor * frames = ggml_view_2d(ctx, out.mel_in, n, M, out.mel_in->nb[1], 0);  // [n, M]
        ggml_tensor * mel;
        // The taps path wants channels first and the other wants time first, so they transpose on
        // opposite sides; both end as [Mb, n].
        if (cfg.taps_boundary) {
            mel = conv1d_taps(ctx, w.boundary_mel_proj_w, ggml_cont(ctx, ggml_transpose(ctx, frames)), mel_pad, 1);
        } else {
            mel = conformer::conv_1d_f32(g, w.boundary_mel_proj_w, ggml_cont(ctx, frames), 1, mel_pad, 1);  // [n, Mb]
            mel = ggml_cont(ctx, ggml_transpose(ctx, mel));
        }
        mel = ggml_add(ctx, mel, w.boundary_mel_proj_b);
        if (full) b.mark(mel, "wbh.mel_proj");
        ggml_tensor * stream = ggml_add(ctx, sub, mel);  // [Mb, n]
        const float eps = hp.ts_boundary_group_norm_eps;
        for (size_t j = 0; j < w.boundary_blocks.size(); ++j) {
            const BoundaryBlock & bb = w.boundary_blocks[j];
            const int d = hp.ts_boundary_dilations[j];
            ggml_tensor * y;
            if (cfg.taps_boundary) {
                const float inv = 1.0f / static_cast<float>(int64_t{n} * Mb);
                // Sums everything in two passes, first within each column, then across the
                // resulting row of n sums, leaving a single element that broadcasts.
                auto total_sum = [&](ggml_tensor * t) {
                    ggml_tensor * rows = ggml_sum_rows(ctx, t);  // [1, n]
                    return ggml_sum_rows(ctx, ggml_reshape_2d(ctx, rows, rows->ne[1], 1));
                };
                ggml_tensor * mean = ggml_scale(ctx, total_sum(stream), inv);
                ggml_tensor * centred = ggml_sub(ctx, stream, mean);
                // eps is added to the variance inside the root, and the divisor is the full count
                // n * Mb, matching group norm with one group.
                ggml_tensor * var = ggml_scale_bias(ctx, total_sum(ggml_sqr(ctx, centred)), inv, eps);
                y = ggml_div(ctx, centred, ggml_sqrt(ctx, var));
            } else {
                // ggml forms groups along the third dimension. Making that 1 puts all Mb * n
                // values into a single group.
                y = ggml_reshape_2d(ctx, ggml_group_norm(ctx, ggml_reshape_3d(ctx, stream, Mb, n, 1), 1, eps), Mb, n);
            }
            y = ggml_add(ctx, ggml_mul(ctx, y, bb.norm_w), bb.norm_b);
            // Keeps the length for an odd kernel: size 3 with dilation 4 pads 4 a side and spans 9
            // frames, so n + 8 - 8 = n. The residual sum below depends on it.
            const int pad = d * (hp.ts_boundary_kernel_size / 2);
            if (cfg.taps_boundary) {
                y = conv1d_taps(ctx, bb.conv_w, y, pad, d);
            } else {
                y = conformer::conv_1d_f32(g, bb.conv_w, ggml_cont(ctx, ggml_transpose(ctx, y)), 1, pad, d);
                y = ggml_cont(ctx, ggml_transpose(ctx, y));
            }
            y = ggml_gelu_erf(ctx, ggml_add(ctx, y, bb.conv_b));
            y = b.linear(bb.pw_w, y, bb.pw_b);
            stream = ggml_add(ctx, stream, y);
            if (full) b.mark(stream, "wbh.block." + std::to_string(j) + ".out");
        }
        out.boundary_logits = b.linear(w.boundary_classifier_w, stream, w.boundary_classifier_b);
        ggml_set_output(out.boundary_logits);
        if (heads_dumped) b.mark(out.boundary_logits, "wbh.logits");
        ggml_build_forward_expand(out.graph, out.boundary_logits);
    }
    // Dump tensors may have no consumer, so they would not be computed unless expanded here. Nodes
    // already in the graph are not added twice.
    for (const auto & [name, t] : out.dumps) ggml_build_forward_expand(out.graph, t);
    return out;
}

// The tables are handed back only if both pointers are given.
void fill_encoder_inputs(const EncoderGraph & g, const HParams & hp, std::vector<float> * cos_out,
                         std::vector<float> * sin_out) {
    for (size_t i = 0; i < g.sub_masks.size(); ++i) {
        ggml_tensor * m = g.sub_masks[i];
        if (m == nullptr) continue;
        std::vector<float> v(static_cast<size_t>(ggml_nelements(m)), 0.0f);
        // Clamped at both ends, so a negative count gives an all-zero mask and one beyond the mask
        // fills it with ones.
        const size_t on = std::min(v.size(), static_cast<size_t>(std::max(g.sub_valid[i], 0)));
        std::fill(v.begin(), v.begin() + static_cast<ptrdiff_t>(on), 1.0f);
        ggml_backend_tensor_set(m, v.data(), 0, v.size() * sizeof(float));
    }
    const size_t T = static_cast<size_t>(g.n_frames_out), V = static_cast<size_t>(g.n_valid);
    // The build creates both masks together, so one test covers the two. Rows are queries and
    // columns keys: with T = 4 and V = 3 every row reads 0, 0, 0, -inf.
    if (g.attn_mask != nullptr) {
        std::vector<float> mask(T * T, 0.0f);
        for (size_t r = 0; r < T; ++r)
            for (size_t c = V; c < T; ++c) mask[r * T + c] = -std::numeric_limits<float>::infinity();
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(float));
        std::vector<float> conv(T, 0.0f);
        std::fill(conv.begin(), conv.begin() + static_cast<ptrdiff_t>(V), 1.0f);
        ggml_backend_tensor_set(g.conv_mask, conv.data(), 0, conv.size() * sizeof(float));
    }
    std::vector<float> cos, sin;
    // Positions start at 0 and cover padded frames too, because the inputs were sized for all T
    // frames.
    rope_tables(hp.enc_rope_theta, hp.enc_head_dim, 0, static_cast<int>(T), cos, sin);
    ggml_backend_tensor_set(g.rope_cos, cos.data(), 0, cos.size() * sizeof(float));
    ggml_backend_tensor_set(g.rope_sin, sin.data(), 0, sin.size() * sizeof(float));
    // The move comes after both uploads, since it empties the local vectors.
    if (cos_out != nullptr && sin_out != nullptr) {
        *cos_out = std::move(cos);
        *sin_out = std::move(sin);
    }
}

}  // namespace transcribe::cohere_v2
