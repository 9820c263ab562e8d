/*
 * Computes the language classifier's logits in plain double-precision loops, as a reference to
 * compare the ggml graph with. Frames are turned into a [channel][frame] signal, which passes
 * through an input convolution and three residual blocks. The outputs of the three blocks are
 * stacked, mixed, pooled over time by attention into a mean and a deviation per channel, and
 * classified by dense layers. Weights are looked up by tensor name, and in each matrix the input
 * index runs fastest. Ref keeps only references, so the weights and hyperparameters must outlive
 * it.
 */
#include "ecapa_reference.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ecapa_reference {
namespace {

using Signal = std::vector<std::vector<double>>;  // [channel][frame]

struct Ref {
    const Weights & v;
    const transcribe::ecapa_tdnn::HParams & hp;

    // A convolution stored as (input, output, tap), reflection-padded, then
    // relu and the folded batch norm of `owner`.
    Signal conv(const Signal & x, const std::string & prefix, const std::string & owner, int k, int d) const {
        const auto & wt = v(prefix + ".weight");
        const auto & bias = v(prefix + ".bias");
        const size_t in = x.size(), out = bias.size();
        // Padding of d * (k - 1) / 2 on each side keeps the length at T for odd k: k = 3 and d = 2
        // give p = 2.
        const int T = static_cast<int>(x[0].size()), p = d * (k - 1) / 2;
        Signal y(out, std::vector<double>(static_cast<size_t>(T)));
        for (size_t o = 0; o < out; ++o) {
            for (int t = 0; t < T; ++t) {
                double sum = bias[o];
                for (int i = 0; i < k; ++i) {
                    int src = t - p + i * d;
                    // Mirrors around the edge frame without repeating it: -1 becomes 1 and T
                    // becomes T - 2. The index is folded once per side, so T must be greater than
                    // p.
                    if (src < 0) src = -src;
                    if (src > T - 1) src = 2 * (T - 1) - src;
                    // The index runs over inputs first, then outputs, then taps, so tap i starts
                    // at in * out * i.
                    for (size_t c = 0; c < in; ++c)
                        sum += wt[c + in * (o + out * static_cast<size_t>(i))] * x[c][static_cast<size_t>(src)];
                }
                y[o][static_cast<size_t>(t)] = sum;
            }
        }
        return bn_relu(y, owner);
    }

    // The relu comes before the scale and shift, so results can be negative. The signal is taken
    // by value and changed in place.
    Signal bn_relu(Signal y, const std::string & owner) const {
        const auto & scale = v(owner + ".bn.scale");
        const auto & shift = v(owner + ".bn.shift");
        for (size_t o = 0; o < y.size(); ++o)
            for (double & value : y[o]) value = std::max(0.0, value) * scale[o] + shift[o];
        return y;
    }

    std::vector<double> dense(const std::vector<double> & x, const std::string & prefix) const {
        const auto & wt = v(prefix + ".weight");
        const auto & bias = v(prefix + ".bias");
        std::vector<double> y(bias.begin(), bias.end());
        for (size_t o = 0; o < y.size(); ++o)
            for (size_t c = 0; c < x.size(); ++c) y[o] += wt[c + x.size() * o] * x[c];
        return y;
    }

    // b also picks the kernel size and dilation; entry 0 of both lists belongs to the input
    // convolution.
    Signal block(const Signal & h, int b) const {
        const std::string p = "blk." + std::to_string(b);
        const int k = hp.kernel_sizes[static_cast<size_t>(b)], d = hp.dilations[static_cast<size_t>(b)];
        // The channels are split into 8 groups of w, so C must be a multiple of 8: 64 channels
        // give groups of 8.
        const size_t C = h.size(), w = C / 8;
        const Signal u = conv(h, p + ".tdnn1", p + ".tdnn1", 1, 1);
        // The first group goes through unconvolved, which leaves seven convolutions, res2.0 to
        // res2.6, for groups 1 to 7.
        Signal res(u.begin(), u.begin() + static_cast<ptrdiff_t>(w));
        Signal prev;
        for (size_t c = 1; c < 8; ++c) {
            Signal z(u.begin() + static_cast<ptrdiff_t>(c * w), u.begin() + static_cast<ptrdiff_t>((c + 1) * w));
            // From the third group on, the previous group's output is added before the
            // convolution, so the groups have to be computed in order.
            if (c >= 2)
                for (size_t i = 0; i < w; ++i)
                    for (size_t t = 0; t < z[i].size(); ++t) z[i][t] += prev[i][t];
            const std::string sub = p + ".res2." + std::to_string(c - 1);
            prev = conv(z, sub + ".conv", sub, k, d);
            res.insert(res.end(), prev.begin(), prev.end());
        }
        Signal v2 = conv(res, p + ".tdnn2", p + ".tdnn2", 1, 1);
        // Squeeze and excitation: each channel's mean over time goes through two dense layers to
        // give one gate per channel.
        std::vector<double> s(C);
        for (size_t c = 0; c < C; ++c) {
            for (double value : v2[c]) s[c] += value;
            s[c] /= static_cast<double>(v2[c].size());
        }
        std::vector<double> e = dense(s, p + ".se.c1");
        for (double & value : e) value = std::max(0.0, value);
        e = dense(e, p + ".se.c2");
        // The sigmoid of e scales the whole channel, then the block's input is added back, so
        // input and output need the same channel count.
        for (size_t c = 0; c < C; ++c)
            for (size_t t = 0; t < v2[c].size(); ++t) v2[c][t] = v2[c][t] / (1.0 + std::exp(-e[c])) + h[c][t];
        return v2;
    }
};

// An F32 tensor stored as (input, output) applied over frames.
Signal frames_dense(const std::vector<float> & wt, const Signal & x, size_t out) {
    const size_t in = x.size(), T = x[0].size();
    Signal y(out, std::vector<double>(T));
    for (size_t o = 0; o < out; ++o)
        for (size_t c = 0; c < in; ++c)
            for (size_t t = 0; t < T; ++t) y[o][t] += wt[c + in * o] * x[c][t];
    return y;
}

double leaky(double x, double slope) { return x >= 0.0 ? x : slope * x; }

}  // namespace

std::vector<double> logits(const Weights & weights, const transcribe::ecapa_tdnn::HParams & hp,
                           const std::vector<float> & frames, int T) {
    const Ref r{weights, hp};
    // The first width is used for all three blocks, so the stacked signal has 3 * C channels.
    const size_t M = static_cast<size_t>(hp.num_mels), C = static_cast<size_t>(hp.channels[0]);
    const double eps = hp.asp_eps;
    Signal mel(M, std::vector<double>(static_cast<size_t>(T)));
    // The input holds all mel values of one frame together; this transposes it to
    // [channel][frame].
    for (size_t m = 0; m < M; ++m)
        for (size_t t = 0; t < static_cast<size_t>(T); ++t) mel[m][t] = frames[t * M + m];

    Signal x = r.conv(mel, "blk.0.conv", "blk.0", hp.kernel_sizes[0], hp.dilations[0]);
    Signal cat;
    for (int b = 1; b <= 3; ++b) {
        x = r.block(x, b);
        cat.insert(cat.end(), x.begin(), x.end());
    }
    // The aggregation's weight is stored in three parts, one per block output.
    std::vector<float> mfa;
    for (const char * part : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) {
        const auto & wt = weights(part);
        // Each part has C inputs and 3 * C outputs, so appended whole, part j starts at j * C * 3
        // * C, as the sum below expects.
        mfa.insert(mfa.end(), wt.begin(), wt.end());
    }
    Signal m(3 * C, std::vector<double>(static_cast<size_t>(T)));
    for (size_t o = 0; o < 3 * C; ++o)
        for (size_t j = 0; j < 3; ++j)
            for (size_t c = 0; c < C; ++c)
                for (size_t t = 0; t < static_cast<size_t>(T); ++t)
                    m[o][t] += mfa[j * C * 3 * C + c + C * o] * cat[j * C + c][t];
    const auto & mfa_bias = weights("mfa.bias");
    for (size_t o = 0; o < 3 * C; ++o)
        for (double & value : m[o]) value += mfa_bias[o];
    m = r.bn_relu(m, "mfa");

    // Attention over [m; mean; std], the statistics repeated over time.
    Signal att_in = m;
    std::vector<double> mean(3 * C), sd(3 * C);
    for (size_t c = 0; c < 3 * C; ++c) {
        for (double value : m[c]) mean[c] += value / T;
        // Needs the finished mean, hence a second pass. It divides by T, not T - 1, and eps is a
        // floor on the variance before the root, not a term added to it.
        for (double value : m[c]) sd[c] += (value - mean[c]) * (value - mean[c]) / T;
        sd[c] = std::sqrt(std::max(sd[c], eps));
    }
    for (const auto * stat : {&mean, &sd})
        for (double value : *stat) att_in.emplace_back(static_cast<size_t>(T), value);
    std::vector<float> att_w;
    const size_t A = static_cast<size_t>(hp.attention_channels);
    // The parts are interleaved row by row, not appended whole: frames_dense expects the 9 * C
    // inputs of one output side by side, in the order x, mean, std used for att_in.
    for (size_t a = 0; a < A; ++a)
        for (const char * part : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) {
            const auto & wt = weights(part);
            att_w.insert(att_w.end(), wt.begin() + static_cast<ptrdiff_t>(a * 3 * C),
                         wt.begin() + static_cast<ptrdiff_t>((a + 1) * 3 * C));
        }
    Signal a = frames_dense(att_w, att_in, A);
    const auto & att_bias = weights("asp.tdnn.bias");
    for (size_t i = 0; i < A; ++i)
        for (double & value : a[i]) value += att_bias[i];
    a = r.bn_relu(a, "asp.tdnn");
    for (auto & row : a)
        for (double & value : row) value = std::tanh(value);
    Signal att = frames_dense(weights("asp.attn.weight"), a, 3 * C);
    const auto & attn_bias = weights("asp.attn.bias");
    std::vector<double> pooled(6 * C);
    for (size_t c = 0; c < 3 * C; ++c) {
        double peak = -1e300, total = 0.0;
        // Adds the bias and finds the largest score in one pass. Subtracting that peak before exp
        // makes the largest term 1, so the softmax over time can't overflow.
        for (double & value : att[c]) peak = std::max(peak, value += attn_bias[c]);
        for (double & value : att[c]) total += value = std::exp(value - peak);
        double mu = 0.0, var = 0.0;
        for (size_t t = 0; t < static_cast<size_t>(T); ++t) mu += att[c][t] / total * m[c][t];
        // The weighted variance needs the complete mu, so it can't share the loop above.
        for (size_t t = 0; t < static_cast<size_t>(T); ++t) var += att[c][t] / total * (m[c][t] - mu) * (m[c][t] - mu);
        pooled[c] = mu;
        // All 3 * C means come first and the deviations after them, the order in which fc reads
        // its 6 * C inputs.
        pooled[3 * C + c] = std::sqrt(std::max(var, eps));
    }

    const double slope = hp.classifier_leaky_slope;
    std::vector<double> h = r.dense(pooled, "fc");
    for (double & value : h) value = leaky(value, slope);
    h = r.dense(h, "cls.l1");
    for (double & value : h) value = leaky(value, slope);
    // These are raw scores; no softmax is applied.
    return r.dense(h, "cls.out");
}

}  // namespace ecapa_reference
