/*
 * Computes the network in plain double-precision loops, straight from the weights the test file
 * was written from, to give the graphs something to be compared with. Encoder and decoder are
 * built from the same small helpers for linear layers, norms, rotation and attention, which work
 * on flat vectors holding one row of features per frame or token. The encoder turns samples into
 * such rows and reports their number; the decoder needs both. There is no cache, padding or
 * batching, so the results do not depend on those choices in the graphs.
 */
#include "moonshine_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvel::test::moonshine {
namespace {

std::string block(const char * side, int i, const char * part) {
    char name[128];
    std::snprintf(name, sizeof name, "%s.blocks.%d.%s", side, i, part);
    return name;
}

// y[o] = sum_i W[i + in * o] x[i] (+ b[o]) for each of the n rows of x.
Vec linear(const Vec & x, int in, int out, const Vec & w, const Vec * b = nullptr) {
    // The row count is taken from the size, so x must hold whole rows of `in` values. Weights
    // store the input index fastest, as ggml does.
    const size_t n = x.size() / static_cast<size_t>(in);
    Vec y(n * static_cast<size_t>(out));
    for (size_t r = 0; r < n; ++r)
        for (int o = 0; o < out; ++o) {
            double acc = b ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int i = 0; i < in; ++i) acc += w[static_cast<size_t>(i + in * o)] * x[r * in + i];
            y[r * out + o] = acc;
        }
    return y;
}

// Layer norm with a scale and no bias. The variance divides by d, and 1e-5 is added under the
// root, so a constant row gives zeros instead of a division by zero. The row {1, 3} has mean 2 and
// variance 1 and becomes about {-1, 1} before scaling.
Vec norm(const Vec & x, int d, const Vec & w) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / d; ++r) {
        double mean = 0, var = 0;
        for (int c = 0; c < d; ++c) mean += x[r * d + c];
        mean /= d;
        for (int c = 0; c < d; ++c) var += (x[r * d + c] - mean) * (x[r * d + c] - mean);
        var /= d;
        for (int c = 0; c < d; ++c) y[r * d + c] = (x[r * d + c] - mean) / std::sqrt(var + 1e-5) * w[static_cast<size_t>(c)];
    }
    return y;
}

// The exact form with erf, not the tanh approximation: gelu(1) is about 0.8413.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Rotates adjacent pairs of the first n_rot values of each head of row r (position p).
void rope(Vec & x, size_t r, int d, int heads, int n_rot, double base, int p) {
    // Position 0 leaves a row unchanged, and later pairs turn more slowly. Values from n_rot to
    // the end of the head are not touched: a head of 16 with n_rot = 14 turns seven pairs and
    // keeps values 14 and 15.
    const int hd = d / heads;
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < n_rot / 2; ++i) {
            const double theta = p * std::pow(base, -2.0 * i / n_rot);
            double & a = x[r * d + static_cast<size_t>(h * hd + 2 * i)];
            double & b = x[r * d + static_cast<size_t>(h * hd + 2 * i + 1)];
            // Both old values are copied first, because `a` is overwritten before `b` is computed
            // from it.
            const double x0 = a, x1 = b;
            a = x0 * std::cos(theta) - x1 * std::sin(theta);
            b = x0 * std::sin(theta) + x1 * std::cos(theta);
        }
}

// Query row i attends key rows 0..visible(i)-1.
template <class Visible>
Vec attend(const Vec & q, const Vec & k, const Vec & v, int d, int heads, Visible visible) {
    // Head h owns columns h * hd to h * hd + hd - 1 of every row: with d = 32 and two heads, head
    // 1 is columns 16 to 31.
    const int hd = d / heads;
    const size_t nq = q.size() / d;
    Vec out(q.size(), 0.0);
    for (size_t i = 0; i < nq; ++i)
        for (int h = 0; h < heads; ++h) {
            const size_t nk = visible(i);
            Vec s(nk);
            double top = -1e300;
            for (size_t j = 0; j < nk; ++j) {
                double acc = 0;
                for (int c = 0; c < hd; ++c) acc += q[i * d + h * hd + c] * k[j * d + h * hd + c];
                s[j] = acc / std::sqrt(static_cast<double>(hd));
                top = std::max(top, s[j]);
            }
            double sum = 0;
            // Subtracting the largest score keeps every exponential at or below 1, so the sum
            // cannot overflow and is at least 1.
            for (double & e : s) sum += (e = std::exp(e - top));
            for (size_t j = 0; j < nk; ++j)
                for (int c = 0; c < hd; ++c) out[i * d + h * hd + c] += s[j] / sum * v[j * d + h * hd + c];
        }
    return out;
}

void add(Vec & x, const Vec & y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// The product is truncated first, then halved and doubled as an integer to make it even, since
// rotation works on pairs: 48 x 0.9 = 43.2 becomes 43, then 42.
int n_rot(const Spec & s, int hd) { return static_cast<int>(static_cast<float>(hd) * s.rotary_factor) / 2 * 2; }

}  // namespace

Vec Reference::t(const std::string & name) const {
    const std::vector<float> & v = w_.values(name);
    return Vec(v.begin(), v.end());
}

Vec Reference::encoder(const std::vector<float> & pcm, int & frames) const {
    const std::vector<int32_t> ch = s_.stem_channels();
    const int d = s_.d_model;
    // Signals channel-major: x[c][t].
    std::vector<Vec> x = {Vec(pcm.begin(), pcm.end())};
    // No padding, so only windows that fit entirely count, and the input must have at least K
    // values. Length 10 with K = 3 and stride 2 gives 7 / 2 + 1 = 4 frames, the last one starting
    // at 6.
    const auto conv = [](const std::vector<Vec> & in, const Vec & k, int K, int oc, int stride, const Vec * b) {
        const int ic = static_cast<int>(in.size());
        const int len = (static_cast<int>(in[0].size()) - K) / stride + 1;
        std::vector<Vec> out(static_cast<size_t>(oc), Vec(static_cast<size_t>(len)));
        for (int o = 0; o < oc; ++o)
            for (int t = 0; t < len; ++t) {
                double acc = b ? (*b)[static_cast<size_t>(o)] : 0.0;
                for (int c = 0; c < ic; ++c)
                    for (int j = 0; j < K; ++j)
                        acc += k[static_cast<size_t>(j + K * (c + ic * o))] * in[static_cast<size_t>(c)][static_cast<size_t>(t * stride + j)];
                out[static_cast<size_t>(o)][static_cast<size_t>(t)] = acc;
            }
        return out;
    };
    x = conv(x, t("enc.conv.0.weight"), s_.kernels[0], ch[0], s_.strides[0], nullptr);
    // Group norm with a single group: mean and variance run over all channels and frames together,
    // after tanh. Only the scale and bias applied below are per channel.
    double mean = 0, var = 0, count = 0;
    for (auto & row : x)
        for (double & v : row) {
            v = std::tanh(v);
            mean += v;
            ++count;
        }
    mean /= count;
    for (auto & row : x)
        for (double v : row) var += (v - mean) * (v - mean);
    var /= count;
    const Vec gw = t("enc.conv.norm.weight"), gb = t("enc.conv.norm.bias");
    for (size_t c = 0; c < x.size(); ++c)
        for (double & v : x[c]) v = (v - mean) / std::sqrt(var + 1e-5) * gw[c] + gb[c];
    const Vec b1 = t("enc.conv.1.bias"), b2 = t("enc.conv.2.bias");
    x = conv(x, t("enc.conv.1.weight"), s_.kernels[1], ch[1], s_.strides[1], &b1);
    for (auto & row : x)
        for (double & v : row) v = gelu(v);
    x = conv(x, t("enc.conv.2.weight"), s_.kernels[2], ch[2], s_.strides[2], &b2);
    frames = static_cast<int>(x[0].size());
    // Changes from one vector per channel to one row per frame, which the helpers expect. The last
    // convolution must therefore give d channels.
    Vec h(static_cast<size_t>(frames) * d);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < d; ++c) h[static_cast<size_t>(f * d + c)] = gelu(x[static_cast<size_t>(c)][static_cast<size_t>(f)]);

    const int heads = s_.enc_heads, rot = n_rot(s_, d / heads);
    for (int l = 0; l < s_.enc_layers; ++l) {
        const Vec a = norm(h, d, t(block("enc", l, "norm_attn.weight")));
        Vec q = linear(a, d, d, t(block("enc", l, "attn.q.weight")));
        Vec k = linear(a, d, d, t(block("enc", l, "attn.k.weight")));
        const Vec v = linear(a, d, d, t(block("enc", l, "attn.v.weight")));
        // Queries and keys are rotated, values are not, so position affects who attends to whom
        // but not what is passed on.
        for (int f = 0; f < frames; ++f) {
            rope(q, static_cast<size_t>(f), d, heads, rot, 10000.0, f);
            rope(k, static_cast<size_t>(f), d, heads, rot, 10000.0, f);
        }
        // Every frame sees every frame, as the encoder has no causal order.
        add(h, linear(attend(q, k, v, d, heads, [&](size_t) { return static_cast<size_t>(frames); }), d, d,
                      t(block("enc", l, "attn.out.weight"))));
        const Vec b1f = t(block("enc", l, "ffn.fc1.bias")), b2f = t(block("enc", l, "ffn.fc2.bias"));
        Vec m = linear(norm(h, d, t(block("enc", l, "norm_ffn.weight"))), d, s_.enc_ffn, t(block("enc", l, "ffn.fc1.weight")), &b1f);
        for (double & e : m) e = gelu(e);
        add(h, linear(m, s_.enc_ffn, d, t(block("enc", l, "ffn.fc2.weight")), &b2f));
    }
    return norm(h, d, t("enc.final_norm.weight"));
}

// Runs the whole token sequence at once. Row i depends only on tokens 0 to i, so it can be
// compared with what a cached decoder gives after token i.
Vec Reference::decoder(const Vec & enc, int frames, const std::vector<int> & tokens) const {
    const int d = s_.d_model, heads = s_.dec_heads, rot = n_rot(s_, d / heads), f = s_.dec_ffn, V = s_.vocab_size;
    const Vec table = t("dec.token_embd.weight");
    const size_t n = tokens.size();
    Vec x(n * d);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < d; ++c) x[i * d + c] = table[static_cast<size_t>(tokens[i]) * d + c];
    for (int l = 0; l < s_.dec_layers; ++l) {
        Vec a = norm(x, d, t(block("dec", l, "norm_self.weight")));
        Vec q = linear(a, d, d, t(block("dec", l, "self_attn.q.weight")));
        Vec k = linear(a, d, d, t(block("dec", l, "self_attn.k.weight")));
        const Vec v = linear(a, d, d, t(block("dec", l, "self_attn.v.weight")));
        for (size_t i = 0; i < n; ++i) {
            rope(q, i, d, heads, rot, 10000.0, static_cast<int>(i));
            rope(k, i, d, heads, rot, 10000.0, static_cast<int>(i));
        }
        // Token i sees i + 1 rows, itself included; this takes the place of a causal mask.
        add(x, linear(attend(q, k, v, d, heads, [](size_t i) { return i + 1; }), d, d,
                      t(block("dec", l, "self_attn.out.weight"))));
        a = norm(x, d, t(block("dec", l, "norm_cross.weight")));
        q = linear(a, d, d, t(block("dec", l, "cross_attn.q.weight")));
        // These depend on the encoder output and the layer's weights, not on the tokens, which is
        // what allows the graphs to compute them once and cache them. Neither they nor the cross
        // queries are rotated.
        const Vec ck = linear(enc, d, d, t(block("dec", l, "cross_attn.k.weight")));
        const Vec cv = linear(enc, d, d, t(block("dec", l, "cross_attn.v.weight")));
        add(x, linear(attend(q, ck, cv, d, heads, [&](size_t) { return static_cast<size_t>(frames); }), d, d,
                      t(block("dec", l, "cross_attn.out.weight"))));
        const Vec b1 = t(block("dec", l, "ffn.fc1.bias")), b2 = t(block("dec", l, "ffn.fc2.bias"));
        // fc1 puts out 2 * f values per token: the first half is the content, the second goes
        // through silu and gates it. With f = 4, m[0] = silu(c[4]) * c[0].
        const Vec c = linear(norm(x, d, t(block("dec", l, "norm_ffn.weight"))), d, 2 * f, t(block("dec", l, "ffn.fc1.weight")), &b1);
        Vec m(n * f);
        for (size_t i = 0; i < n; ++i)
            for (int u = 0; u < f; ++u) m[i * f + u] = silu(c[i * 2 * f + f + u]) * c[i * 2 * f + u];
        add(x, linear(m, f, d, t(block("dec", l, "ffn.fc2.weight")), &b2));
    }
    // Returns raw logits, V per token in token order; callers take the softmax or argmax
    // themselves.
    return linear(norm(x, d, t("dec.final_norm.weight")), d, V, t(head_));
}

}  // namespace orvel::test::moonshine
