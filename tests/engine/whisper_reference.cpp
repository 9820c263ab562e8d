/*
 * Computes the Whisper encoder, the decoder and a turn-probability head with plain loops in double
 * precision, as an independent result to compare an engine against. Weights are read by name from
 * the writer and widened from float, and all sequences are flat row-major vectors. Encoder output
 * feeds either decoder(), through cross-attention, or turn_head(). The blocks normalize before
 * each sublayer and add the sublayer's result back to the unnormalized input. Nothing is cached
 * between calls, so decoder() recomputes the whole token sequence each time.
 */
#include "whisper_reference.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvel::test {
namespace {

std::string layer(const char * prefix, int i, const char * part) { return prefix + std::to_string(i) + "." + part; }

// Kernel-3 convolution with padding 1 of x [t_in][c_in]; W is ggml's [3, c_in, c_out].
Vec conv3(const Vec & x, int t_in, int c_in, int c_out, const Vec & w, const Vec & b, int stride) {
    // Stride 1 keeps the length and stride 2 halves an even one: for 3000 frames, (3000 + 2 - 3) /
    // 2 + 1 = 1500.
    const int t_out = (t_in + 2 - 3) / stride + 1;
    Vec y(static_cast<size_t>(t_out) * c_out);
    for (int t = 0; t < t_out; ++t)
        for (int o = 0; o < c_out; ++o) {
            double s = b[static_cast<size_t>(o)];
            for (int k = 0; k < 3; ++k) {
                // The kernel is centred on t * stride. With stride 2, output 1 reads inputs 1, 2
                // and 3, while output 0 reads -1, 0 and 1.
                const int src = t * stride + k - 1;
                // Leaving out a position beyond either end is the same as padding with zeros.
                if (src < 0 || src >= t_in) continue;
                for (int i = 0; i < c_in; ++i)
                    s += w[(static_cast<size_t>(o) * c_in + i) * 3 + k] * x[static_cast<size_t>(src) * c_in + i];
            }
            // The activation is applied here, so encoder() must not apply it again after a
            // convolution.
            y[static_cast<size_t>(t) * c_out + o] = gelu(s);
        }
    return y;
}

}  // namespace

Vec log_softmax_rows(const Vec & x, int n) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / static_cast<size_t>(n); ++r) {
        const double * row = x.data() + r * n;
        // Taking the row's maximum out first keeps exp() in range. For the row {1000, 1000} the
        // sum is 2 and both results are -ln 2, about -0.693, while exp(1000) would overflow a
        // double.
        const double m = *std::max_element(row, row + n);
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += std::exp(row[i] - m);
        for (int i = 0; i < n; ++i) y[r * n + i] = row[i] - m - std::log(sum);
    }
    return y;
}

Vec WhisperReference::get(const std::string & name) const {
    // Each call returns a new widened copy. Callers keep biases and norm weights in named
    // variables because the helpers take those by pointer.
    const std::vector<float> & v = w_.values(name);
    return Vec(v.begin(), v.end());
}

Vec WhisperReference::attention(const Vec & q, const Vec & k, const Vec & v, int n_q, int n_k, int heads,
                                bool causal) const {
    // The head count must divide d. Head h works on columns h * hd to h * hd + hd - 1, so with d =
    // 4 and two heads, head 1 uses columns 2 and 3.
    const int d = dims_.d, hd = d / heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    Vec out(static_cast<size_t>(n_q) * d, 0.0);
    std::vector<double> p(static_cast<size_t>(n_k));
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < n_q; ++i) {
            // In the causal case row i sees keys 0 to i, which needs at least as many keys as
            // queries; self-attention has equal numbers.
            const int visible = causal ? i + 1 : n_k;
            double m = -INFINITY;
            for (int j = 0; j < visible; ++j) {
                double s = 0.0;
                for (int c = 0; c < hd; ++c) s += q[static_cast<size_t>(i) * d + h * hd + c] * k[static_cast<size_t>(j) * d + h * hd + c];
                p[static_cast<size_t>(j)] = s * scale;
                m = std::max(m, p[static_cast<size_t>(j)]);
            }
            double sum = 0.0;
            // The assignment inside the sum turns each score into its unnormalized weight in
            // place. Entries from visible onwards may still hold values of an earlier row, so the
            // loops must stop at visible.
            for (int j = 0; j < visible; ++j) sum += (p[static_cast<size_t>(j)] = std::exp(p[static_cast<size_t>(j)] - m));
            for (int j = 0; j < visible; ++j)
                for (int c = 0; c < hd; ++c)
                    out[static_cast<size_t>(i) * d + h * hd + c] += p[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j) * d + h * hd + c];
        }
    // The heads lie side by side in each row; the output projection that mixes them is left to the
    // caller.
    return out;
}

Vec WhisperReference::encoder(const Vec & mel, int frames) const {
    const int d = dims_.d;
    Vec x = conv3(mel, frames, dims_.mels, d, get("enc.conv.0.weight"), get("enc.conv.0.bias"), 1);
    x = conv3(x, frames, d, d, get("enc.conv.1.weight"), get("enc.conv.1.bias"), 2);
    // The second convolution has halved the time axis. The frame count should be even: 5 frames
    // would give 3 rows there but t = 2 here.
    const int t = frames / 2;
    const Vec pos = get("enc.pos_emb.weight");
    // Both vectors are row-major with width d, so a flat addition gives row i its own position,
    // counted from 0.
    for (size_t i = 0; i < x.size(); ++i) x[i] += pos[i];
    for (int l = 0; l < dims_.enc_layers; ++l) {
        const auto p = [&](const char * part) { return get(layer("enc.blocks.", l, part)); };
        const Vec nw = p("norm_attn.weight"), nb = p("norm_attn.bias");
        const Vec h = ref_norm(x, d, &nw, &nb);
        const Vec qb = p("attn.q.bias"), vb = p("attn.v.bias"), ob = p("attn.out.bias");
        const Vec q = ref_linear(h, d, d, p("attn.q.weight"), &qb);
        // The key projection has no bias, unlike query, value and output.
        const Vec k = ref_linear(h, d, d, p("attn.k.weight"), nullptr);
        const Vec v = ref_linear(h, d, d, p("attn.v.weight"), &vb);
        // The addition uses x as it was before the norm; h only feeds the projections.
        x = ref_add(x, ref_linear(attention(q, k, v, t, t, dims_.enc_heads, false), d, d, p("attn.out.weight"), &ob));
        const Vec fw = p("norm_ffn.weight"), fb = p("norm_ffn.bias"), b1 = p("ffn.fc1.bias"), b2 = p("ffn.fc2.bias");
        // The feed-forward part reads x after attention has been added, so the two steps cannot be
        // swapped or run side by side.
        Vec f = ref_linear(ref_norm(x, d, &fw, &fb), d, dims_.enc_ffn, p("ffn.fc1.weight"), &b1);
        for (double & e : f) e = gelu(e);
        x = ref_add(x, ref_linear(f, dims_.enc_ffn, d, p("ffn.fc2.weight"), &b2));
    }
    const Vec gw = get("enc.final_norm.weight"), gb = get("enc.final_norm.bias");
    return ref_norm(x, d, &gw, &gb);
}

Vec WhisperReference::decoder(const std::vector<int32_t> & tokens, const Vec & enc, int t_enc) const {
    const int d = dims_.d, n = static_cast<int>(tokens.size());
    const Vec table = get("dec.token_embd.weight"), pos = get("dec.pos_emb.weight");
    Vec x(static_cast<size_t>(n) * d);
    // Token i takes position i, so a sequence starts at position 0 and cannot be longer than the
    // position table. Token ids index the embedding table without a range check.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < d; ++c)
            x[static_cast<size_t>(i) * d + c] = table[static_cast<size_t>(tokens[i]) * d + c] + pos[static_cast<size_t>(i) * d + c];
    for (int l = 0; l < dims_.dec_layers; ++l) {
        const auto p = [&](const char * part) { return get(layer("dec.blocks.", l, part)); };
        // Runs one attention sublayer and updates x in place through the capture. The self flag
        // chooses the source of keys and values, their count, and whether the causal mask applies.
        const auto attend = [&](const char * norm, const char * att, bool self) {
            const std::string nn = norm, an = att;
            const Vec nw = p((nn + ".weight").c_str()), nb = p((nn + ".bias").c_str());
            const Vec h = ref_norm(x, d, &nw, &nb);
            const Vec qb = p((an + ".q.bias").c_str()), vb = p((an + ".v.bias").c_str()),
                      ob = p((an + ".out.bias").c_str());
            // Cross-attention takes the encoder output without another norm, since encoder()
            // already ends with one.
            const Vec & src = self ? h : enc;
            const int n_k = self ? n : t_enc;
            const Vec q = ref_linear(h, d, d, p((an + ".q.weight").c_str()), &qb);
            const Vec k = ref_linear(src, d, d, p((an + ".k.weight").c_str()), nullptr);
            const Vec v = ref_linear(src, d, d, p((an + ".v.weight").c_str()), &vb);
            x = ref_add(x, ref_linear(attention(q, k, v, n, n_k, dims_.dec_heads, self), d, d,
                                      p((an + ".out.weight").c_str()), &ob));
        };
        // The order is part of the model: cross-attention must see the result of self-attention.
        attend("norm_self", "self_attn", true);
        attend("norm_cross", "cross_attn", false);
        const Vec fw = p("norm_ffn.weight"), fb = p("norm_ffn.bias"), b1 = p("ffn.fc1.bias"), b2 = p("ffn.fc2.bias");
        Vec f = ref_linear(ref_norm(x, d, &fw, &fb), d, dims_.dec_ffn, p("ffn.fc1.weight"), &b1);
        for (double & e : f) e = gelu(e);
        x = ref_add(x, ref_linear(f, dims_.dec_ffn, d, p("ffn.fc2.weight"), &b2));
    }
    const Vec gw = get("dec.final_norm.weight"), gb = get("dec.final_norm.bias");
    // The token embedding table serves again as the output weights, with no bias, giving one row
    // of vocab logits per token.
    return ref_linear(ref_norm(x, d, &gw, &gb), d, dims_.vocab, table, nullptr);
}

double WhisperReference::turn_head(const Vec & enc, int t) const {
    const int d = dims_.d;
    const Vec p0b = get("head.pool.0.bias"), p2b = get("head.pool.2.bias");
    // The layer widths come from the lengths of the biases, because the dimensions record does not
    // hold them.
    const int pool = static_cast<int>(p0b.size());
    Vec s = ref_linear(enc, d, pool, get("head.pool.0.weight"), &p0b);
    for (double & e : s) e = std::tanh(e);
    const Vec score = ref_linear(s, pool, 1, get("head.pool.2.weight"), &p2b);
    // The softmax runs over every row of enc, while the pooling below reads t rows. The weights
    // therefore add up to 1 only when t is the full row count.
    const double m = *std::max_element(score.begin(), score.end());
    double sum = 0.0;
    for (double e : score) sum += std::exp(e - m);
    // The pooled vector is an average of the encoder rows over time, weighted by their scores, so
    // its size does not depend on t.
    Vec pooled(static_cast<size_t>(d), 0.0);
    for (int i = 0; i < t; ++i)
        for (int c = 0; c < d; ++c) pooled[static_cast<size_t>(c)] += std::exp(score[static_cast<size_t>(i)] - m) / sum * enc[static_cast<size_t>(i) * d + c];
    const Vec c0b = get("head.cls.0.bias"), nw = get("head.cls.1.weight"), nb = get("head.cls.1.bias");
    const Vec c4b = get("head.cls.4.bias"), c6b = get("head.cls.6.bias");
    const int c0 = static_cast<int>(c0b.size()), c4 = static_cast<int>(c4b.size());
    // The norm comes between the linear layer and the activation in this first stage; the second
    // stage has no norm.
    Vec h = ref_norm(ref_linear(pooled, d, c0, get("head.cls.0.weight"), &c0b), c0, &nw, &nb);
    for (double & e : h) e = gelu(e);
    h = ref_linear(h, c0, c4, get("head.cls.4.weight"), &c4b);
    for (double & e : h) e = gelu(e);
    const double logit = ref_linear(h, c4, 1, get("head.cls.6.weight"), &c6b)[0];
    // The sigmoid maps the single logit to a probability; a logit of 0 gives 0.5.
    return 1.0 / (1.0 + std::exp(-logit));
}

}  // namespace orvel::test
