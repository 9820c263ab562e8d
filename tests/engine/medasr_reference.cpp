/*
 * Computes a MedASR encoder's CTC scores with nested loops, apart from the ggml graph. Features go
 * through a dense layer with ReLU, two strided convolutions that shorten the time axis and a
 * second dense layer; then come the blocks, a final norm and the CTC projection. Activations are
 * flat and frame-major, with channel c of frame t at t * width + c, and steps return new vectors,
 * except rotate, which works in place. Weights are read from the model's tensors during the call,
 * so the model has to stay loaded until it returns.
 */
#include "medasr_reference.h"

#include "reference_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace medasr_reference {
namespace {

using orvel::test::ref_linear;
using orvel::test::ref_norm;
using orvel::test::Vec;
using transcribe::medasr::MedAsrBlock;
using transcribe::medasr::MedAsrHParams;
using transcribe::medasr::MedAsrModel;

using orvel::test::ref_sigmoid;
using orvel::test::ref_silu;

Vec values(const ggml_tensor * t) { return orvel::test::tensor_values(t); }

Vec norm(const Vec & x, int d, const ggml_tensor * w, double eps) {
    const Vec wv = values(w);
    return ref_norm(x, d, &wv, nullptr, eps);
}

Vec linear(const Vec & x, int in, int out, const ggml_tensor * w, const ggml_tensor * b = nullptr) {
    return ref_linear(x, in, out, w, b);
}

// Weighted sum for the residuals: weights 1 and 0.5 give a + 0.5 * b. The length comes from a, so
// b must be at least as long.
Vec mix(const Vec & a, double wa, const Vec & b, double wb) {
    Vec y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = wa * a[i] + wb * b[i];
    return y;
}

// Valid convolution of T frames of `in` channels, stride 2, then ReLU.
Vec strided_conv(const Vec & x, int T, int in, int out, const ggml_tensor * w, const ggml_tensor * b, int k, int & t_out) {
    // Counts the windows that fit whole, so T must be at least k. With k = 3, 98 frames give 95 /
    // 2 + 1 = 48, and a second pass gives 45 / 2 + 1 = 23.
    t_out = (T - k) / 2 + 1;
    const Vec wv = values(w), bv = values(b);
    Vec y(static_cast<size_t>(t_out) * out);
    for (int t = 0; t < t_out; ++t)
        for (int o = 0; o < out; ++o) {
            // Starts from the bias of channel o. The kernel is stored by output channel, then
            // input channel, then tap, with the tap running fastest: for in = 16 and k = 3, o = 1,
            // i = 2, j = 1 is element (16 + 2) * 3 + 1 = 55. Frame t reads input frames 2t to 2t +
            // k - 1.
            double acc = bv[static_cast<size_t>(o)];
            for (int i = 0; i < in; ++i)
                for (int j = 0; j < k; ++j)
                    acc += wv[(static_cast<size_t>(o) * in + i) * k + j] * x[static_cast<size_t>(2 * t + j) * in + i];
            y[static_cast<size_t>(t) * out + o] = std::max(acc, 0.0);
        }
    return y;
}

// The norm applies to the branch alone; the residual adds the input as it came in, weighted by
// ff_residual_w0.
Vec feed_forward(const Vec & x, const MedAsrHParams & hp, const ggml_tensor * nw, const ggml_tensor * up,
                 const ggml_tensor * down) {
    Vec h = linear(norm(x, hp.hidden, nw, hp.layer_norm_eps), hp.hidden, hp.intermediate, up);
    for (double & v : h) v = ref_silu(v);
    return mix(x, hp.ff_residual_w0, linear(h, hp.intermediate, hp.hidden, down), hp.ff_residual_w1);
}

// NEOX rotation: dimension j pairs with j + Dh/2, angle pos * theta^(-2j/Dh).
void rotate(double * v, int dh, int pos, double theta) {
    const int half = dh / 2;
    for (int j = 0; j < half; ++j) {
        // For dh = 8, pair 0 turns by pos and pair 1 by pos * theta^-0.25, so later pairs turn
        // more slowly when theta is above 1. Position 0 leaves the vector unchanged.
        const double a = pos * std::pow(theta, -2.0 * j / dh), c = std::cos(a), s = std::sin(a);
        // Both old values are saved first, because the first assignment overwrites one that the
        // second still needs.
        const double x0 = v[j], x1 = v[j + half];
        v[j] = x0 * c - x1 * s;
        v[j + half] = x0 * s + x1 * c;
    }
}

// Attention over all T frames without a mask, which suits a single utterance with no padding. The
// hidden width must be a multiple of n_heads, since head h takes the dh channels from h * dh on.
Vec attention(const Vec & x, int T, const MedAsrHParams & hp, const MedAsrBlock & b) {
    const int d = hp.hidden, heads = hp.n_heads, dh = d / heads;
    const Vec a = norm(x, d, b.norm_attn_w, hp.layer_norm_eps);
    Vec q = linear(a, d, d, b.attn_q_w), k = linear(a, d, d, b.attn_k_w);
    const Vec v = linear(a, d, d, b.attn_v_w);
    // Queries and keys are rotated by their frame index and values are not. The dot product of two
    // rotated vectors then depends on the distance between the frames, not on where they stand.
    for (int t = 0; t < T; ++t)
        for (int h = 0; h < heads; ++h) {
            rotate(&q[static_cast<size_t>(t) * d + h * dh], dh, t, hp.rope_theta);
            rotate(&k[static_cast<size_t>(t) * d + h * dh], dh, t, hp.rope_theta);
        }
    Vec o(static_cast<size_t>(T) * d, 0.0);
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < T; ++i) {
            Vec s(static_cast<size_t>(T));
            for (int j = 0; j < T; ++j) {
                double dot = 0.0;
                for (int c = 0; c < dh; ++c) dot += q[static_cast<size_t>(i) * d + h * dh + c] * k[static_cast<size_t>(j) * d + h * dh + c];
                s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(dh));
            }
            // Normalises over the frames j that query frame i looks at, so its weights add up to
            // one before they blend the values.
            s = orvel::test::ref_softmax(s);
            for (int j = 0; j < T; ++j)
                for (int c = 0; c < dh; ++c)
                    o[static_cast<size_t>(i) * d + h * dh + c] += s[static_cast<size_t>(j)] * v[static_cast<size_t>(j) * d + h * dh + c];
        }
    return linear(o, d, d, b.attn_o_w);
}

// The branch without its residual, which encoder adds: norm, widening to 2d, gating back to d, a
// convolution along time for each channel, the folded batch norm, SiLU and a last projection.
Vec convolution(const Vec & x, int T, const MedAsrHParams & hp, const MedAsrBlock & b, const Vec & scale,
                const Vec & shift) {
    const int d = hp.hidden, k = hp.conv_kernel, left = (k - 1) / 2;
    const Vec g = linear(norm(x, d, b.norm_conv_w, hp.layer_norm_eps), d, 2 * d, b.conv_pw1_w);
    Vec u(static_cast<size_t>(T) * d);
    // The first d channels carry the signal and the second d, through a sigmoid, its gate: channel
    // c is multiplied by the sigmoid of channel d + c.
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < d; ++c)
            u[static_cast<size_t>(t) * d + c] = g[static_cast<size_t>(t) * 2 * d + c] * ref_sigmoid(g[static_cast<size_t>(t) * 2 * d + d + c]);
    const Vec kernel = values(b.conv_dw_w);
    Vec y(u.size());
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < d; ++c) {
            double acc = 0.0;
            for (int j = 0; j < k; ++j) {
                // Centres the kernel on frame t. With k = 5, left is 2, so frame 0 would read -2
                // to 2; the two frames before the start are skipped, which equals zero padding and
                // keeps the output at T frames.
                const int src = t + j - left;
                if (src >= 0 && src < T) acc += kernel[static_cast<size_t>(c) * k + j] * u[static_cast<size_t>(src) * d + c];
            }
            // The folded batch norm has to come between the depthwise convolution and SiLU; as
            // SiLU is not linear, the order changes the result.
            y[static_cast<size_t>(t) * d + c] = ref_silu(acc * scale[static_cast<size_t>(c)] + shift[static_cast<size_t>(c)]);
        }
    return linear(y, d, d, b.conv_pw2_w);
}

// Layer i's batch norm folded in double from the four vectors of the file.
void fold(const MedAsrModel & m, int i, Vec & scale, Vec & shift) {
    // Reads the vectors by tensor name instead of using the loader's bn_scale and bn_shift, so a
    // mistake in the loader's folding would show up as a difference in the scores.
    const auto get = [&](const char * part) {
        char name[96];
        std::snprintf(name, sizeof name, "enc.blocks.%d.conv_bn.%s", i, part);
        return values(ggml_get_tensor(m.tensors.get(), name));
    };
    const Vec w = get("weight"), bias = get("bias"), mean = get("running_mean"), var = get("running_var");
    scale.resize(w.size());
    shift.resize(w.size());
    for (size_t c = 0; c < w.size(); ++c) {
        scale[c] = w[c] / std::sqrt(var[c] + 1e-5);
        // Needs the scale from the line above, since the mean is folded in with it.
        shift[c] = bias[c] - mean[c] * scale[c];
    }
}

}  // namespace

std::vector<double> encoder(const MedAsrModel & model, const std::vector<float> & rows, int T_mel) {
    const MedAsrHParams & hp = model.hparams;
    const auto & w = model.weights;
    const int d = hp.hidden, k = hp.sub_kernel;
    // Takes the first T_mel rows and ignores what follows; rows must hold at least T_mel *
    // num_mels values.
    Vec x = linear(Vec(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(T_mel) * hp.num_mels), hp.num_mels, d,
                   w.dense0_w, w.dense0_b);
    for (double & v : x) v = std::max(v, 0.0);
    int t1 = 0, t_enc = 0;
    const Vec c0 = strided_conv(x, T_mel, d, d, w.conv0_w, w.conv0_b, k, t1);
    // This convolution may change the width to sub_channels, which is why a dense layer then
    // brings it back to d for the blocks.
    const Vec c1 = strided_conv(c0, t1, d, hp.sub_channels, w.conv1_w, w.conv1_b, k, t_enc);
    x = linear(c1, hp.sub_channels, d, w.dense1_w, w.dense1_b);
    for (int i = 0; i < hp.n_layers; ++i) {
        const MedAsrBlock & b = w.blocks[static_cast<size_t>(i)];
        x = feed_forward(x, hp, b.norm_ff1_w, b.ff1_up_w, b.ff1_down_w);
        // Attention is added with weight one, while the other three branches take their residual
        // weights from the parameters.
        x = orvel::test::ref_add(x, attention(x, t_enc, hp, b));
        Vec scale, shift;
        fold(model, i, scale, shift);
        x = mix(x, hp.conv_residual_w0, convolution(x, t_enc, hp, b, scale, shift), hp.conv_residual_w1);
        x = feed_forward(x, hp, b.norm_ff2_w, b.ff2_up_w, b.ff2_down_w);
        // Closes the block on the summed result, with no residual around it, so the next block
        // starts from normalised frames.
        x = norm(x, d, b.norm_post_w, hp.layer_norm_eps);
    }
    x = norm(x, d, w.out_norm_w, hp.layer_norm_eps);
    return linear(x, d, hp.vocab_size, w.ctc_w, w.ctc_b);
}

}  // namespace medasr_reference
