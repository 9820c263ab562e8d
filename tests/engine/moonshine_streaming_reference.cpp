#include "moonshine_streaming_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvel::test::moonshine_streaming {
namespace {

std::string block(int i, const char * part) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, part);
    return name;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// A stride-2 convolution of kernel 5 that sees four frames back (zeros before
// the start): frames x [T][C_in] -> [ceil(T / 2)][C_out].
Vec causal_conv(const Vec & x, int c_in, int c_out, const Vec & k, const Vec & b) {
    const int n = static_cast<int>(x.size()) / c_in, len = (n + 1) / 2;
    Vec y(static_cast<size_t>(len) * c_out);
    for (int t = 0; t < len; ++t)
        for (int o = 0; o < c_out; ++o) {
            double acc = b[static_cast<size_t>(o)];
            for (int j = 0; j < 5; ++j) {
                const int src = 2 * t + j - 4;
                if (src < 0 || src >= n) continue;
                for (int c = 0; c < c_in; ++c)
                    acc += k[static_cast<size_t>(j + 5 * (c + c_in * o))] * x[static_cast<size_t>(src) * c_in + c];
            }
            y[static_cast<size_t>(t) * c_out + o] = acc;
        }
    return y;
}

}  // namespace

Vec Reference::t(const std::string & name) const {
    const std::vector<float> & v = w_.values(name);
    return Vec(v.begin(), v.end());
}

Vec Reference::encoder(const std::vector<float> & pcm, int & frames) const {
    const int fl = s_.frame_len, d = s_.enc_d, heads = s_.enc_heads, hd = s_.enc_head_dim, width = heads * hd;
    const int n = static_cast<int>(pcm.size()) / fl;
    // Each raw frame normalised to zero mean and unit variance, then asinh(k x).
    const double k = std::exp(t("enc.embedder.comp.log_k")[0]);
    Vec raw(static_cast<size_t>(n) * fl);
    for (int f = 0; f < n; ++f) {
        double mean = 0, var = 0;
        for (int i = 0; i < fl; ++i) mean += pcm[static_cast<size_t>(f * fl + i)];
        mean /= fl;
        for (int i = 0; i < fl; ++i) var += std::pow(pcm[static_cast<size_t>(f * fl + i)] - mean, 2);
        var /= fl;
        for (int i = 0; i < fl; ++i)
            raw[static_cast<size_t>(f * fl + i)] = std::asinh(k * (pcm[static_cast<size_t>(f * fl + i)] - mean) / std::sqrt(var + 1e-6));
    }
    Vec x = ref_linear(raw, fl, d, t("enc.embedder.linear.weight"), nullptr);
    for (double & v : x) v = silu(v);
    x = causal_conv(x, d, 2 * d, t("enc.embedder.conv1.weight"), t("enc.embedder.conv1.bias"));
    for (double & v : x) v = silu(v);
    x = causal_conv(x, 2 * d, d, t("enc.embedder.conv2.weight"), t("enc.embedder.conv2.bias"));
    frames = static_cast<int>(x.size()) / d;
    const auto T = static_cast<size_t>(frames);
    for (int l = 0; l < s_.enc_layers; ++l) {
        const int left = s_.windows[static_cast<size_t>(2 * l)], right = s_.windows[static_cast<size_t>(2 * l + 1)];
        const Vec nw = t(block(l, "norm_attn.weight"));
        const Vec a = ref_norm(x, d, &nw, nullptr);
        const Vec q = ref_linear(a, d, width, t(block(l, "attn.q.weight")), nullptr);
        const Vec kk = ref_linear(a, d, width, t(block(l, "attn.k.weight")), nullptr);
        const Vec v = ref_linear(a, d, width, t(block(l, "attn.v.weight")), nullptr);
        Vec att(T * width, 0.0);
        for (size_t i = 0; i < T; ++i)
            for (int h = 0; h < heads; ++h) {
                std::vector<size_t> keys;
                for (size_t j = 0; j < T; ++j) {
                    const long delta = static_cast<long>(i) - static_cast<long>(j);
                    if (-right < delta && delta < left) keys.push_back(j);
                }
                Vec s(keys.size());
                for (size_t e = 0; e < keys.size(); ++e) {
                    double acc = 0;
                    for (int c = 0; c < hd; ++c) acc += q[i * width + h * hd + c] * kk[keys[e] * width + h * hd + c];
                    s[e] = acc / std::sqrt(static_cast<double>(hd));
                }
                s = ref_softmax(s);
                for (size_t e = 0; e < keys.size(); ++e)
                    for (int c = 0; c < hd; ++c) att[i * width + h * hd + c] += s[e] * v[keys[e] * width + h * hd + c];
            }
        x = ref_add(x, ref_linear(att, width, d, t(block(l, "attn.out.weight")), nullptr));
        const Vec fw = t(block(l, "norm_ffn.weight")), b1 = t(block(l, "ffn.fc1.bias")), b2 = t(block(l, "ffn.fc2.bias"));
        Vec m = ref_linear(ref_norm(x, d, &fw, nullptr), d, s_.enc_ffn, t(block(l, "ffn.fc1.weight")), &b1);
        for (double & e : m) e = gelu(e);
        x = ref_add(x, ref_linear(m, s_.enc_ffn, d, t(block(l, "ffn.fc2.weight")), &b2));
    }
    const Vec fin = t("enc.final_norm.weight");
    return ref_norm(x, d, &fin, nullptr);
}

Vec Reference::adapter(const Vec & enc, int frames, int first) const {
    const int d = s_.enc_d;
    const Vec table = t("adapter.pos_emb.weight");
    Vec x = enc;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < d; ++c) x[static_cast<size_t>(f * d + c)] += table[static_cast<size_t>((first + f) * d + c)];
    return s_.adapter_proj ? ref_linear(x, d, s_.dec_d, t("adapter.proj.weight"), nullptr) : x;
}

}  // namespace orvel::test::moonshine_streaming
