/*
 * Computes the encoder's scores a second time with plain loops in double precision, reading the
 * weights from the loaded model, so that the graph can be checked against it. It takes one
 * utterance without padding and therefore needs no masks. Data is a flat array, frame after frame,
 * and passes through each layer as half a feed-forward step, attention, convolution, another half
 * step and a norm. The frame count T is shared by reference with the convolution, which shortens
 * it at a halving, so the later steps see the new length.
 */
#include "granite5_ctc_reference.h"

#include "reference_kit.h"

#include <algorithm>
#include <cmath>

namespace granite5_ctc_reference {
namespace {

using orvel::test::ref_linear;
using orvel::test::ref_norm;
using orvel::test::Vec;
using transcribe::granite5_ctc::Granite5CtcEncBlock;
using transcribe::granite5_ctc::Granite5CtcHParams;
using transcribe::granite5_ctc::Granite5CtcModel;

using orvel::test::ref_sigmoid;
using orvel::test::ref_silu;
using orvel::test::ref_softmax;

Vec values(const ggml_tensor * t) { return orvel::test::tensor_values(t); }

Vec norm(const Vec & x, int d, const ggml_tensor * w, const ggml_tensor * b) {
    const Vec wv = values(w), bv = values(b);
    return ref_norm(x, d, &wv, &bv);
}

// The bias may be null; the query and key-value projections of the attention have none.
Vec linear(const Vec & x, int in, int out, const ggml_tensor * w, const ggml_tensor * b) {
    return ref_linear(x, in, out, w, b);
}

// The norm applies only to the branch; the residual keeps x as it came in. Half of the branch is
// added, since a layer runs two of these steps.
Vec macaron(const Vec & x, int d, int f, ggml_tensor * nw, ggml_tensor * nb, ggml_tensor * w1, ggml_tensor * b1,
            ggml_tensor * w2, ggml_tensor * b2) {
    Vec h = linear(norm(x, d, nw, nb), d, f, w1, b1);
    for (double & v : h) v = ref_silu(v);
    const Vec y = linear(h, f, d, w2, b2);
    Vec out = x;
    for (size_t i = 0; i < out.size(); ++i) out[i] += 0.5 * y[i];
    return out;
}

// Attention inside blocks of r frames, position scores from the table row
// P + (query - key).
Vec attention(const Vec & x, int T, const Granite5CtcHParams & hp, const Granite5CtcEncBlock & b) {
    const int d = hp.hidden, heads = hp.n_heads, dh = hp.head_dim, hd = heads * dh, r = hp.context_size;
    const Vec y = norm(x, d, b.norm_attn_w, b.norm_attn_b);
    const Vec q = linear(y, d, hd, b.attn_q_w, nullptr), kv = linear(y, d, 2 * hd, b.attn_kv_w, nullptr);
    const Vec table = values(b.attn_rel_pos);
    Vec o(static_cast<size_t>(T) * hd, 0.0);
    for (int start = 0; start < T; start += r) {
        // The last block is simply shorter, so no padded keys exist. With r = 3 and T = 5 the
        // blocks hold frames 0 to 2 and 3 to 4.
        const int len = std::min(r, T - start);
        for (int h = 0; h < heads; ++h)
            for (int i = 0; i < len; ++i) {
                const double * qi = &q[static_cast<size_t>(start + i) * hd + h * dh];
                Vec s(static_cast<size_t>(len));
                for (int j = 0; j < len; ++j) {
                    const double * kj = &kv[static_cast<size_t>(start + j) * 2 * hd + h * dh];
                    // The heads share one table, so there is no head offset. The row stays inside
                    // the table only if a block is at most max_pos_emb + 1 long. With a centre of
                    // 5, query 2 and key 0 read row 7.
                    const double * e = &table[static_cast<size_t>(hp.max_pos_emb + i - j) * dh];
                    double dot = 0.0;
                    for (int c = 0; c < dh; ++c) dot += qi[c] * (kj[c] + e[c]);
                    s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(dh));
                }
                s = ref_softmax(s);
                for (int j = 0; j < len; ++j) {
                    // Each row of kv holds the keys of all heads first and then the values, hence
                    // the extra hd.
                    const double * vj = &kv[static_cast<size_t>(start + j) * 2 * hd + hd + h * dh];
                    for (int c = 0; c < dh; ++c)
                        o[static_cast<size_t>(start + i) * hd + h * dh + c] += s[static_cast<size_t>(j)] * vj[c];
                }
            }
    }
    return linear(o, hd, d, b.attn_out_w, b.attn_out_b);
}

// The convolution module and its residual; T becomes T / 2 after a halving.
Vec convolution(const Vec & x, int & T, const Granite5CtcHParams & hp, const Granite5CtcEncBlock & b, bool sub) {
    const int d = hp.hidden, c = static_cast<int>(hp.conv_channels()), k = hp.conv_kernel_size, pad = (k - 1) / 2;
    // The projection is twice as wide as needed: the first c channels are the signal, and the
    // sigmoid of the other c gates it.
    const Vec g = linear(norm(x, d, b.norm_conv_w, b.norm_conv_b), d, 2 * c, b.conv_pw1_w, b.conv_pw1_b);
    Vec u(static_cast<size_t>(T) * c);
    for (int t = 0; t < T; ++t)
        for (int ch = 0; ch < c; ++ch)
            u[static_cast<size_t>(t) * c + ch] = g[static_cast<size_t>(t) * 2 * c + ch] *
                                                  ref_sigmoid(g[static_cast<size_t>(t) * 2 * c + c + ch]);
    // The strided convolution rounds up while the pooled residual below rounds down. For T = 13
    // they give 7 and 6 frames, and the convolution's last frame is left out of the sum.
    const int stride = sub ? 2 : 1, t_out = (T + stride - 1) / stride;
    const Vec kernel = values(b.conv_dw_w), bw = values(b.bn_w), bb = values(b.bn_b), mean = values(b.bn_mean),
              var = values(b.bn_var);
    Vec y(static_cast<size_t>(t_out) * c);
    for (int t = 0; t < t_out; ++t)
        for (int ch = 0; ch < c; ++ch) {
            double acc = 0.0;
            for (int j = 0; j < k; ++j) {
                // The window is centred on frame t * stride, and frames outside the clip count as
                // zero. With a kernel of 3 and stride 2, output 2 reads frames 3, 4 and 5.
                const int src = t * stride + j - pad;
                if (src >= 0 && src < T) acc += kernel[static_cast<size_t>(ch) * k + j] * u[static_cast<size_t>(src) * c + ch];
            }
            // Uses the stored mean and variance and not the folded scale and shift, so an error in
            // the fold would show up as a difference.
            acc = (acc - mean[ch]) / std::sqrt(var[ch] + 1e-5) * bw[ch] + bb[ch];
            y[static_cast<size_t>(t) * c + ch] = ref_silu(acc);
        }
    const Vec w = linear(y, c, d, b.conv_pw2_w, b.conv_pw2_b);
    if (!sub) return orvel::test::ref_add(x, w);
    const int half = T / 2;
    Vec out(static_cast<size_t>(half) * d);
    for (int t = 0; t < half; ++t)
        for (int ch = 0; ch < d; ++ch)
            out[static_cast<size_t>(t) * d + ch] = 0.5 * (x[static_cast<size_t>(2 * t) * d + ch] +
                                                          x[static_cast<size_t>(2 * t + 1) * d + ch]) +
                                                   w[static_cast<size_t>(t) * d + ch];
    // Changed last, because the loops above still need the old length. The caller's T changes with
    // it.
    T = half;
    return out;
}

}  // namespace

// Reads the first T_in * input_dim values of rows, which must be present. The result has
// output_dim scores for each frame left after the halvings.
std::vector<double> encoder(const Granite5CtcModel & model, const std::vector<float> & rows, int T_in) {
    const Granite5CtcHParams & hp = model.hparams;
    const auto & w = model.weights;
    const int d = hp.hidden, v = hp.output_dim, f = hp.intermediate;
    int T = T_in;
    Vec x = linear(Vec(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(T_in) * hp.input_dim), hp.input_dim, d,
                   w.input_w, w.input_b);
    for (int i = 0; i < hp.n_layers; ++i) {
        const Granite5CtcEncBlock & b = w.blocks[static_cast<size_t>(i)];
        x = macaron(x, d, f, b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w, b.ff1_linear1_b, b.ff1_linear2_w,
                    b.ff1_linear2_b);
        x = orvel::test::ref_add(x, attention(x, T, hp, b));
        // Attention above had to run first, on the full length; T may be halved from here on.
        x = convolution(x, T, hp, b, hp.subsamples_after(i));
        x = macaron(x, d, f, b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b, b.ff2_linear2_w,
                    b.ff2_linear2_b);
        x = norm(x, d, b.norm_out_w, b.norm_out_b);
        // self_cond_layer counts layers from 1, so 3 means after the layer with i = 2, and 0 never
        // matches and switches the step off.
        if (i + 1 == hp.self_cond_layer) {
            Vec mid = linear(x, d, v, w.ctc_w, w.ctc_b);
            for (int t = 0; t < T; ++t) {
                // The softmax runs over the scores of one frame at a time. The probabilities are
                // then projected back to the hidden size and added to x, using the same output
                // weights as the final scores.
                const Vec p = ref_softmax(Vec(mid.begin() + t * v, mid.begin() + (t + 1) * v));
                std::copy(p.begin(), p.end(), mid.begin() + t * v);
            }
            x = orvel::test::ref_add(x, linear(mid, v, d, w.bypass_w, w.bypass_b));
        }
    }
    return linear(x, d, v, w.ctc_w, w.ctc_b);
}

}  // namespace granite5_ctc_reference
