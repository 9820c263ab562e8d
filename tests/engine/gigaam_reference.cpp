/*
 * Recomputes both encoders in double precision from the tensors of a loaded model, one arithmetic
 * step at a time. The helpers read weights back through values() whenever they are used and hand
 * sequences on by value, so calls share no state beyond the model itself. zapformer runs a 2-D
 * convolutional front end, then stages at their own frame rates, which stack frames, run their
 * layers and unstack the result onto the common timeline. conformer halves the frame rate twice
 * with 1-D convolutions and then keeps one rate through its blocks. Both go through attention and
 * feed_forward, and both end by joining the frames into one flat vector.
 */
#include "gigaam_reference.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace gigaam_reference {
namespace {

using transcribe::gigaam::GigaamHParams;
using transcribe::gigaam::GigaamModel;
using Vec = std::vector<double>;
using Seq = std::vector<Vec>;  // frames of channel vectors

// Keeps the tensor's own element order, in which ne[0] varies fastest; the index formulas below
// rely on that.
Vec values(const ggml_tensor * t) {
    std::vector<float> f;
    transcribe::gigaam::readback_f32(t, f);
    return Vec(f.begin(), f.end());
}

// Equals x * sigmoid(x). For a very negative x the exponential becomes infinite and the quotient
// goes to zero, not to NaN.
double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// y = W x + b with W stored as out rows of in values.
Vec affine(const ggml_tensor * w, const ggml_tensor * b, const Vec & x) {
    const Vec wv = values(w), bv = b ? values(b) : Vec();
    // The output width is derived, not passed: 96 weights against an x of 32 values give 3 rows. x
    // must therefore have exactly the width the weight expects and must not be empty.
    const size_t in = x.size(), out = wv.size() / in;
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        double acc = bv.empty() ? 0.0 : bv[o];
        for (size_t i = 0; i < in; ++i) acc += wv[o * in + i] * x[i];
        y[o] = acc;
    }
    return y;
}

// Each frame goes through the overload above, which reads both tensors back again, so the cost is
// tensor size times frame count.
Seq affine(const ggml_tensor * w, const ggml_tensor * b, const Seq & xs) {
    Seq ys;
    for (const Vec & x : xs) ys.push_back(affine(w, b, x));
    return ys;
}

// a is a copy, so the caller's vector stays as it was, and b must be at least as long. A scale of
// -1 gives a difference, which zapformer uses for its layer output.
Vec add(Vec a, const Vec & b, double scale = 1.0) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += scale * b[i];
    return a;
}

Seq add(Seq a, const Seq & b, double scale = 1.0) {
    for (size_t t = 0; t < a.size(); ++t) a[t] = add(a[t], b[t], scale);
    return a;
}

Seq scaled(Seq a, double s) {
    for (Vec & v : a)
        for (double & e : v) e *= s;
    return a;
}

// Divides by the root mean square, with eps added to the mean square before the root. For {3, 4}
// and a tiny eps the mean square is 12.5 and the factor about 0.283, giving {0.85, 1.13} before
// the gain. scale counts only when weight is empty; otherwise weight holds one gain per channel.
Vec rms_norm(Vec x, double eps, const Vec & weight, double scale = 1.0) {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
    for (size_t i = 0; i < x.size(); ++i) x[i] *= inv * (weight.empty() ? scale : weight[i]);
    return x;
}

// The variance is divided by n, not n - 1. With 1e-5 inside the root, a constant frame comes out
// as just b instead of dividing by zero.
Vec layer_norm(Vec x, const Vec & w, const Vec & b) {
    double mean = 0.0, var = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    return x;
}

// Images are [channel][row = time][column = frequency].
using Image = std::vector<std::vector<Vec>>;

// One stride serves both axes, while padding is separate for time and frequency. The bias tensor
// is required here, unlike in affine.
Image conv2d(const Image & in, const ggml_tensor * w, const ggml_tensor * b, int stride, int pad_f, int pad_t,
             bool depthwise) {
    const Vec wv = values(w), bv = values(b);
    // ggml lists the fastest-varying dimension first, so ne[0] is the kernel's extent over
    // frequency and ne[1] its extent over time. A depthwise kernel holds one input channel per
    // output, and output o then reads image channel o.
    const int kw = static_cast<int>(w->ne[0]), kh = static_cast<int>(w->ne[1]);
    const int ic = depthwise ? 1 : static_cast<int>(w->ne[2]), oc = static_cast<int>(w->ne[3]);
    const int h = static_cast<int>(in[0].size()), wd = static_cast<int>(in[0][0].size());
    // Integer division floors both sizes. With a kernel 3 rows tall, stride 2 and pad_t 1, 120
    // rows give (120 + 2 - 3) / 2 + 1 = 60, and a second such pass gives 30.
    const int oh = (h + 2 * pad_t - kh) / stride + 1, ow = (wd + 2 * pad_f - kw) / stride + 1;
    Image out(static_cast<size_t>(oc), std::vector<Vec>(static_cast<size_t>(oh), Vec(static_cast<size_t>(ow))));
    for (int o = 0; o < oc; ++o)
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                double acc = bv[static_cast<size_t>(o)];
                for (int c = 0; c < ic; ++c)
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < kw; ++kx) {
                            const int iy = y * stride + ky - pad_t, ix = x * stride + kx - pad_f;
                            // Padding adds no cells to the image: leaving a position out of the
                            // sum is the same as reading a zero there.
                            if (iy < 0 || iy >= h || ix < 0 || ix >= wd) continue;
                            const int src = depthwise ? o : c;
                            acc += wv[static_cast<size_t>(((o * ic + c) * kh + ky) * kw + kx)] * in[src][iy][ix];
                        }
                out[o][y][x] = acc;
            }
    return out;
}

// Two zero rows go in front and none behind. With a kernel 3 rows tall and pad_t 0, output row t
// then depends on input rows t - 2 to t, and the row count stays the same.
Image causal(Image im) {
    for (auto & ch : im) ch.insert(ch.begin(), 2, Vec(ch[0].size(), 0.0));
    return im;
}

Image apply(Image im, double (*f)(double)) {
    for (auto & ch : im)
        for (Vec & row : ch)
            for (double & v : row) v = f(v);
    return im;
}

// One q x q rotation per position, each cos and sin rounded through F16.
std::vector<float> rope(int q, int positions, float base) {
    std::vector<float> m(static_cast<size_t>(q) * q * positions, 0.0f);
    for (int j = 0; j < positions; ++j)
        for (int i = 0; i < q / 2; ++i) {
            // Float here, unlike the arithmetic elsewhere in this code: an angle computed in
            // double could land on a different F16 value after rounding.
            const float angle = static_cast<float>(j) / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(q));
            const float c = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::cos(angle)));
            const float s = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::sin(angle)));
            float * mat = &m[static_cast<size_t>(j) * q * q];
            // Channels 2i and 2i + 1 turn together as one 2 x 2 block, and the rest of the matrix
            // stays zero. Position 0 has angle 0 and so gives the identity.
            mat[2 * i * q + 2 * i] = c;
            mat[2 * i * q + 2 * i + 1] = -s;
            mat[(2 * i + 1) * q + 2 * i] = s;
            mat[(2 * i + 1) * q + 2 * i + 1] = c;
        }
    return m;
}

// softmax(q.k * scale + mask) v per head; q, k of width dq per head, v of dv.
Seq attention(const Seq & q, const Seq & k, const Seq & v, int heads, int dq, int dv, int n_keys) {
    const size_t t = q.size();
    Seq o(t, Vec(static_cast<size_t>(heads * dv), 0.0));
    const double scale = 1.0 / std::sqrt(static_cast<double>(dq));
    for (int h = 0; h < heads; ++h)
        for (size_t a = 0; a < t; ++a) {
            // Keys and values at or past n_keys are never read, which is how padding frames are
            // masked out. Such frames still act as queries and get an output row.
            Vec p(static_cast<size_t>(n_keys));
            double mx = -1e300, sum = 0.0;
            for (int b = 0; b < n_keys; ++b) {
                double dot = 0.0;
                for (int e = 0; e < dq; ++e) dot += q[a][h * dq + e] * k[b][h * dq + e];
                p[b] = dot * scale;
                mx = std::max(mx, p[b]);
            }
            // Subtracting the maximum leaves the softmax unchanged but keeps each exponential at 1
            // or below, so large scores cannot overflow. The inner assignment stores the
            // exponential that the next loop divides by sum.
            for (double & e : p) sum += (e = std::exp(e - mx));
            for (int b = 0; b < n_keys; ++b)
                for (int e = 0; e < dv; ++e) o[a][h * dv + e] += p[b] / sum * v[b][h * dv + e];
        }
    return o;
}

Seq feed_forward(const ggml_tensor * w1, const ggml_tensor * b1, const ggml_tensor * w2, const ggml_tensor * b2,
                 const Seq & x) {
    // No residual is added here. zapformer adds the result in full, conformer at half weight.
    Seq h = affine(w1, b1, x);
    for (Vec & v : h)
        for (double & e : v) e = silu(e);
    return affine(w2, b2, h);
}

}  // namespace

std::vector<double> zapformer(const GigaamModel & model, const std::vector<float> & mel, int n_mel, int slot) {
    const GigaamHParams & hp = model.hparams;
    const auto & w = model.weights;
    const int f = hp.feat_in;
    Image im(1, std::vector<Vec>(static_cast<size_t>(n_mel), Vec(static_cast<size_t>(f))));
    // Turns mel-major input into time rows: with n_mel = 100, bin 2 at frame 5 comes from index
    // 205.
    for (int m = 0; m < f; ++m)
        for (int t = 0; t < n_mel; ++t) im[0][t][m] = mel[static_cast<size_t>(m) * n_mel + t];
    im = apply(conv2d(causal(im), w.fe_conv0_w, w.fe_conv0_b, 1, 1, 0, false), silu);
    // These two layers pad time on both sides and step by 2, so together they cut the frame count
    // to about a quarter.
    im = apply(conv2d(im, w.fe_conv1_w, w.fe_conv1_b, 2, 0, 1, false), silu);
    Image y = apply(conv2d(im, w.fe_conv2_w, w.fe_conv2_b, 2, 0, 1, false), silu);
    // A residual branch on y. Its layers must preserve the shape, because y and z are summed cell
    // by cell below.
    Image z = conv2d(causal(y), w.fe_dw_w, w.fe_dw_b, 1, 1, 0, true);
    z = apply(conv2d(z, w.fe_pw1_w, w.fe_pw1_b, 1, 0, 0, false), silu);
    z = conv2d(z, w.fe_pw2_w, w.fe_pw2_b, 1, 0, 0, false);
    const size_t c2 = y.size(), t_enc = y[0].size(), fr = y[0][0].size();
    Seq x(t_enc);
    for (size_t t = 0; t < t_enc; ++t) {
        Vec flat;
        // Channel is the outer index and frequency the inner one; fe_out_w expects its inputs in
        // this order.
        for (size_t c = 0; c < c2; ++c)
            for (size_t k = 0; k < fr; ++k) flat.push_back(y[c][t][k] + z[c][t][k]);
        x[t] = affine(w.fe_out_w, w.fe_out_b, flat);
    }

    const size_t d = static_cast<size_t>(hp.d_model), big = static_cast<size_t>(hp.max_downsampling);
    // Rounds up to a multiple of the largest downsampling so that the stages can split the frames
    // into whole groups: 30 frames with a factor of 4 become 32.
    const size_t t_p = (t_enc + big - 1) / big * big;
    x.resize(t_p, Vec(d, 0.0));
    // One rotation table serves all stages, so they must share the qdim of the first. A
    // downsampled stage uses just the first t matrices, with positions counted in its own steps,
    // not in frames.
    const int q = hp.stages[0].qdim;
    const std::vector<float> rot = rope(q, static_cast<int>(t_p), hp.rope_base);
    Vec language;
    if (w.lang_embed) {
        const Vec table = values(w.lang_embed);
        const size_t e = static_cast<size_t>(w.lang_embed->ne[0]);
        // Row slot of the table. language stays empty for a model without a table, and slot is
        // then ignored.
        language.assign(table.begin() + static_cast<ptrdiff_t>(slot * e), table.begin() + static_cast<ptrdiff_t>((slot + 1) * e));
    }

    for (size_t s = 0; s < hp.stages.size(); ++s) {
        const auto & st = hp.stages[s];
        const auto & sw = w.stages[s];
        const size_t r = static_cast<size_t>(st.downsampling), t = t_p / r;
        // Only a stage at full rate can tell padding apart frame by frame, so it leaves padding
        // out of the attention keys and the convolution mean. A downsampled stage counts all its
        // steps as valid.
        const bool masked = r == 1;
        const size_t valid = masked ? t_enc : t;
        Seq u(t);
        for (size_t i = 0; i < t; ++i)
            for (size_t k = 0; k < r; ++k) {
                const size_t src = i * r + k;
                // Stacks r frames of d channels into one row, so d = 32 and r = 4 give 128 values.
                // Padding is zeroed again for downsampled stages because an earlier stage may have
                // written to it.
                for (size_t c = 0; c < d; ++c) u[i].push_back(!masked && src >= t_enc ? 0.0 : x[src][c]);
            }
        const Seq p = affine(sw.proj_w, nullptr, u);
        // skip is a weighted sum of the projected input and the output of each layer, so
        // residual_scales needs one entry more than there are layers.
        Seq skip = scaled(p, st.residual_scales[0]);
        Seq h = scaled(p, st.input_scale);
        for (int j = 0; j < st.layers; ++j) {
            const auto & lw = sw.layers[static_cast<size_t>(j)];
            const Seq x1 = add(h, feed_forward(lw.ff1_in_w, lw.ff1_in_b, lw.ff1_out_w, lw.ff1_out_b, h));
            const Vec in_norm = values(lw.attn_in_norm_w);
            Seq qs(t), ks(t), vs(t), gates(t);
            const int nh = st.heads, v = st.vdim;
            for (size_t i = 0; i < t; ++i) {
                // Queries and keys come from the normalised layer input h, whereas values and
                // gates further down come from x1, which already includes the first feed-forward.
                const Vec qk = affine(lw.attn_qk_in_w, lw.attn_qk_in_b, rms_norm(h[i], 1e-6, in_norm));
                const float * mat = &rot[i * static_cast<size_t>(q) * q];
                // The projection holds nh query parts followed by nh key parts, each q wide, and
                // each part is rotated by the matrix of its position.
                for (int part = 0; part < 2 * nh; ++part)
                    for (int a = 0; a < q; ++a) {
                        double acc = 0.0;
                        for (int b = 0; b < q; ++b) acc += mat[a * q + b] * qk[static_cast<size_t>(part * q + b)];
                        (part < nh ? qs[i] : ks[i]).push_back(acc);
                    }
                const Vec g = affine(lw.attn_vg_in_w, lw.attn_vg_in_b, x1[i]);
                // g has three blocks of nh * v: the values, the gates on those values, and the
                // gates applied to the attention result afterwards.
                for (int e = 0; e < nh * v; ++e) {
                    vs[i].push_back(g[e] * sigmoid(g[nh * v + e]));
                    gates[i].push_back(sigmoid(g[2 * nh * v + e]));
                }
            }
            Seq o = attention(qs, ks, vs, nh, q, v, static_cast<int>(masked ? t_enc : t));
            for (size_t i = 0; i < t; ++i)
                for (size_t e = 0; e < o[i].size(); ++e) o[i][e] *= gates[i][e];
            const Seq x2 = add(x1, affine(lw.attn_out_w, lw.attn_out_b, o));
            Seq x4 = x2;
            // With a kernel size of 0 the layer skips the second feed-forward as well as the
            // convolution, so x4 stays equal to x2.
            if (st.conv_kernel > 0) {
                const size_t dim = static_cast<size_t>(st.dim);
                const Seq c = affine(lw.conv_in_w, lw.conv_in_b, x2);
                const Vec dw = values(lw.conv_dw_w), dwb = values(lw.conv_dw_b), wm = values(lw.conv_weighted_mean_w);
                Seq a(t, Vec(dim));
                Vec mean(dim, 0.0);
                for (size_t i = 0; i < t; ++i)
                    for (size_t ch = 0; ch < dim; ++ch) {
                        // Padding is zeroed before the depthwise sum, which could otherwise carry
                        // it into the last real frames, and the mean divides by the real frames
                        // alone.
                        a[i][ch] = masked && i >= t_enc ? 0.0 : c[i][ch];
                        mean[ch] += a[i][ch] / static_cast<double>(valid);
                    }
                const int kk = st.conv_kernel, half = (kk - 1) / 2;
                Seq zc(t, Vec(dim));
                for (size_t i = 0; i < t; ++i)
                    for (size_t ch = 0; ch < dim; ++ch) {
                        // The channel's mean over time, weighted by wm, joins the bias and so
                        // reaches each frame whatever the kernel's width.
                        double acc = dwb[ch] + mean[ch] * wm[ch];
                        for (int k = 0; k < kk; ++k) {
                            const long src = static_cast<long>(i) + k - half;
                            if (src >= 0 && src < static_cast<long>(t)) acc += dw[ch * kk + k] * a[src][ch];
                        }
                        // The second half of the conv_in output is the gate, applied before SiLU
                        // and not after it.
                        zc[i][ch] = silu(acc * sigmoid(c[i][dim + ch]));
                    }
                const Seq x3 = add(x2, affine(lw.conv_out_w, lw.conv_out_b, zc));
                x4 = add(x3, feed_forward(lw.ff2_in_w, lw.ff2_in_b, lw.ff2_out_w, lw.ff2_out_b, x3));
            }
            const Vec out_norm = values(lw.out_norm_w);
            Vec film;
            if (lw.film_w) film = affine(lw.film_w, lw.film_b, language);
            for (size_t i = 0; i < t; ++i) {
                // Moves only a quarter of the way from the layer's input to its result before
                // normalising: h = 2 and x4 = 6 give 3.
                Vec yv = rms_norm(add(h[i], add(x4[i], h[i], -1.0), 0.25), 1e-6, out_norm);
                if (!film.empty()) {
                    const size_t dim = yv.size();
                    // The first half of film is a gain stored as its offset from 1, the second
                    // half a shift, so an all-zero film leaves the frame unchanged.
                    for (size_t ch = 0; ch < dim; ++ch) yv[ch] = yv[ch] * (film[ch] + 1.0) + film[dim + ch];
                }
                h[i] = yv;
            }
            skip = add(skip, h, st.residual_scales[static_cast<size_t>(j) + 1]);
        }
        const Seq out = add(u, affine(sw.proj_out_w, nullptr, skip));
        // Undoes the stacking: columns k * d to (k + 1) * d of a row go back to frame i * r + k.
        for (size_t i = 0; i < t; ++i)
            for (size_t k = 0; k < r; ++k) x[i * r + k].assign(out[i].begin() + k * d, out[i].begin() + (k + 1) * d);
    }

    x.resize(t_enc);
    std::vector<double> result;
    for (Vec & v : x) {
        // rms_norm adds its eps to the mean square, so the configured value is squared first. The
        // empty weight selects the single output scale.
        v = rms_norm(v, static_cast<double>(hp.out_norm_eps) * hp.out_norm_eps, {}, hp.out_norm_scale);
        if (!language.empty()) {
            Vec hidden = add(affine(w.fusion0_w, w.fusion0_b, v), affine(w.fusion0_emb_w, nullptr, language));
            for (double & e : hidden) e = std::max(e, 0.0);
            v = add(v, affine(w.fusion1_w, w.fusion1_b, hidden));
        }
        result.insert(result.end(), v.begin(), v.end());
    }
    return result;
}

std::vector<double> conformer(const GigaamModel & model, const std::vector<float> & mel, int n_mel) {
    const GigaamHParams & hp = model.hparams;
    const auto & w = model.weights;
    const int ks = hp.subs_kernel_size, pad = (ks - 1) / 2;
    // Sequence of channel vectors over time.
    Seq x(static_cast<size_t>(n_mel), Vec(static_cast<size_t>(hp.feat_in)));
    for (int m = 0; m < hp.feat_in; ++m)
        for (int t = 0; t < n_mel; ++t) x[t][m] = mel[static_cast<size_t>(m) * n_mel + t];
    auto conv = [&](const Seq & in, const ggml_tensor * wt, const ggml_tensor * bt) {
        const Vec wv = values(wt), bv = values(bt);
        const int ic = static_cast<int>(wt->ne[1]), oc = static_cast<int>(wt->ne[2]), len = static_cast<int>(in.size());
        // For an odd kernel this is (len - 1) / 2 + 1, so 80 frames become 40 and then 20.
        const int ol = (len + 2 * pad - ks) / 2 + 1;
        Seq out(static_cast<size_t>(ol), Vec(static_cast<size_t>(oc)));
        for (int o = 0; o < ol; ++o)
            for (int c = 0; c < oc; ++c) {
                double acc = bv[c];
                for (int i = 0; i < ic; ++i)
                    for (int k = 0; k < ks; ++k) {
                        const int src = o * 2 + k - pad;
                        if (src >= 0 && src < len) acc += wv[static_cast<size_t>((c * ic + i) * ks + k)] * in[src][i];
                    }
                // The ReLU is part of the convolution here, so both subsampling layers have it.
                out[o][c] = std::max(acc, 0.0);
            }
        return out;
    };
    x = conv(conv(x, w.pre_conv0_w, w.pre_conv0_b), w.pre_conv2_w, w.pre_conv2_b);
    const size_t t_enc = x.size(), d = static_cast<size_t>(hp.d_model);
    const int heads = hp.n_heads, dh = hp.d_model / heads;

    auto norm = [&](const Seq & in, const ggml_tensor * nw, const ggml_tensor * nb) {
        const Vec wv = values(nw), bv = values(nb);
        Seq out;
        for (const Vec & v : in) out.push_back(layer_norm(v, wv, bv));
        return out;
    };
    for (const auto & blk : w.blocks) {
        x = add(x, feed_forward(blk.ff1_linear1_w, blk.ff1_linear1_b, blk.ff1_linear2_w, blk.ff1_linear2_b,
                                norm(x, blk.norm_ff1_w, blk.norm_ff1_b)),
                0.5);
        const Seq a = norm(x, blk.norm_attn_w, blk.norm_attn_b);
        // The rotation is applied to the block's input, before the query and key projections;
        // zapformer rotates after projecting. Values are projected from the unrotated a.
        Seq rotated = a;
        for (size_t t = 0; t < t_enc; ++t)
            for (int h = 0; h < heads; ++h)
                for (int i = 0; i < dh / 2; ++i) {
                    const double theta = static_cast<double>(t) * std::pow(5000.0, -2.0 * i / dh);
                    // Within a head, channel i pairs with i + dh / 2, not with its neighbour as in
                    // rope(). For dh = 8, channel 1 turns with channel 5.
                    const size_t lo = static_cast<size_t>(h * dh + i), hi = lo + static_cast<size_t>(dh / 2);
                    rotated[t][lo] = a[t][lo] * std::cos(theta) - a[t][hi] * std::sin(theta);
                    rotated[t][hi] = a[t][lo] * std::sin(theta) + a[t][hi] * std::cos(theta);
                }
        const Seq o = attention(affine(blk.attn_q_w, blk.attn_q_b, rotated), affine(blk.attn_k_w, blk.attn_k_b, rotated),
                                affine(blk.attn_v_w, blk.attn_v_b, a), heads, dh, dh, static_cast<int>(t_enc));
        x = add(x, affine(blk.attn_out_w, blk.attn_out_b, o));

        // Convolution module: pointwise, GLU, depthwise, layer norm, SiLU, pointwise.
        const Seq g = affine(blk.conv_pw1_w, blk.conv_pw1_b, norm(x, blk.norm_conv_w, blk.norm_conv_b));
        Seq glu(t_enc, Vec(d));
        for (size_t t = 0; t < t_enc; ++t)
            for (size_t c = 0; c < d; ++c) glu[t][c] = g[t][c] * sigmoid(g[t][d + c]);
        const Vec dw = values(blk.conv_dw_w), dwb = values(blk.conv_dw_b);
        // The kernel is centred, so an odd width keeps the frame count and lets a frame see as far
        // ahead as behind. Frames beyond either end count as zero.
        const int kk = static_cast<int>(blk.conv_dw_w->ne[0]), half = (kk - 1) / 2;
        Seq dc(t_enc, Vec(d));
        for (size_t t = 0; t < t_enc; ++t)
            for (size_t c = 0; c < d; ++c) {
                double acc = dwb[c];
                for (int k = 0; k < kk; ++k) {
                    const long src = static_cast<long>(t) + k - half;
                    if (src >= 0 && src < static_cast<long>(t_enc)) acc += dw[c * kk + k] * glu[src][c];
                }
                dc[t][c] = acc;
            }
        dc = norm(dc, blk.conv_ln_w, blk.conv_ln_b);
        for (Vec & v : dc)
            for (double & e : v) e = silu(e);
        x = add(x, affine(blk.conv_pw2_w, blk.conv_pw2_b, dc));

        x = add(x, feed_forward(blk.ff2_linear1_w, blk.ff2_linear1_b, blk.ff2_linear2_w, blk.ff2_linear2_b,
                                norm(x, blk.norm_ff2_w, blk.norm_ff2_b)),
                0.5);
        x = norm(x, blk.norm_out_w, blk.norm_out_b);
    }
    std::vector<double> result;
    for (const Vec & v : x) result.insert(result.end(), v.begin(), v.end());
    return result;
}

}  // namespace gigaam_reference
