// The Parakeet decoders' rules as a plain double-precision loop over the
// host decoder weights: the reference the decoder and run tests compare with.
#pragma once

#include "arch/parakeet/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvel::test {


using Vec = std::vector<double>;

// Element (r, c) of w sits at r * cols + c, and x must hold at least cols values. Each weight is
// widened to double before the product, so the sum gathers no float rounding.
inline Vec matvec(const std::vector<float> & w, size_t rows, size_t cols, const Vec & x) {
    Vec y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) y[r] += static_cast<double>(w[r * cols + c]) * x[c];
    return y;
}

inline double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Lstm {
    std::vector<Vec> h, c;
};

// One step through the stacked layers. A negative token, used before anything is emitted, feeds
// zeros in place of an embedding. The state in from stays as it was; the new one goes to to.
inline Vec predict(const transcribe::parakeet::HostDecoderWeights & w, int token, const Lstm & from, Lstm & to) {
    const size_t h = static_cast<size_t>(w.predictor.hidden);
    Vec x(h, 0.0);
    if (token >= 0)
        for (size_t i = 0; i < h; ++i) x[i] = w.predictor.embed[static_cast<size_t>(token) * h + i];
    to = from;
    for (size_t l = 0; l < w.predictor.layers.size(); ++l) {
        const transcribe::parakeet::HostLstmLayer & layer = w.predictor.layers[l];
        // g holds four blocks of h values: input gate, forget gate, candidate and output gate, in
        // that order. With h = 2, g[2] and g[3] are the forget gate.
        Vec g = matvec(layer.wx, 4 * h, h, x);
        const Vec r = matvec(layer.wh, 4 * h, h, from.h[l]);
        for (size_t i = 0; i < 4 * h; ++i) g[i] += r[i] + layer.bias[i];
        for (size_t i = 0; i < h; ++i) {
            // The new cell value must come first, because the next line reads it.
            to.c[l][i] = sig(g[h + i]) * from.c[l][i] + sig(g[i]) * std::tanh(g[2 * h + i]);
            to.h[l][i] = sig(g[3 * h + i]) * std::tanh(to.c[l][i]);
        }
        x = to.h[l];
    }
    return x;
}

inline Vec joint(const transcribe::parakeet::HostDecoderWeights & w, const double * enc, const Vec & p) {
    const transcribe::parakeet::HostJoint & jt = w.joint;
    const size_t d = static_cast<size_t>(jt.enc_width), h = static_cast<size_t>(jt.pred_width),
                 j = static_cast<size_t>(jt.hidden), n = static_cast<size_t>(jt.outputs);
    const Vec e = matvec(jt.enc_w, j, d, Vec(enc, enc + d));
    const Vec q = matvec(jt.pred_w, j, h, p);
    Vec a(j);
    for (size_t i = 0; i < j; ++i) {
        const double z = e[i] + jt.enc_b[i] + q[i] + jt.pred_b[i];
        a[i] = jt.activation == "relu" ? std::max(z, 0.0) : jt.activation == "sigmoid" ? sig(z) : std::tanh(z);
    }
    Vec out = matvec(jt.out_w, n, j, a);
    for (size_t i = 0; i < n; ++i) out[i] += jt.out_b[i];
    return out;
}

// The strict comparison keeps the lowest index on a tie, and the result counts from from: values
// {9, 1, 5, 5} with from 1 and count 3 give 1.
inline int first_max(const Vec & v, size_t from, size_t count) {
    size_t best = from;
    for (size_t i = from + 1; i < from + count; ++i)
        if (v[i] > v[best]) best = i;
    return static_cast<int>(best - from);
}

// Subtracting the maximum keeps exp from overflowing, and the small term inside the log keeps it
// finite where p underflows to 0. Equal logits give a result near 0, one dominant logit a result
// near 1.
inline double plain_confidence(const Vec & logits, int vocab) {
    double m = logits[0], s = 0.0, entropy = 0.0;
    for (int k = 0; k < vocab; ++k) m = std::max(m, logits[static_cast<size_t>(k)]);
    for (int k = 0; k < vocab; ++k) s += std::exp(logits[static_cast<size_t>(k)] - m);
    for (int k = 0; k < vocab; ++k) {
        const double p = std::exp(logits[static_cast<size_t>(k)] - m) / s;
        entropy -= p * std::log(p + 1e-10);
    }
    return vocab > 1 ? 1.0 - entropy / std::log(static_cast<double>(vocab)) : 1.0;
}

inline std::vector<transcribe::parakeet::TdtToken> naive_transducer(const transcribe::parakeet::HostDecoderWeights & w, const Vec & enc, int T) {
    const int v = w.predictor.vocab, blank = w.blank;
    const size_t layers = w.predictor.layers.size(), h = static_cast<size_t>(w.predictor.hidden);
    Lstm state{std::vector<Vec>(layers, Vec(h, 0.0)), std::vector<Vec>(layers, Vec(h, 0.0))}, next = state;
    std::vector<transcribe::parakeet::TdtToken> out;
    int last = -1;
    int64_t t = 0, step = 0, counter = 0;
    // Bounds the loop whatever the weights do: 1232 steps for T = 13.
    const int64_t cap = 16 * int64_t{T} + 1024;
    Vec p = predict(w, last, state, next);
    const bool tdt = w.head_kind == transcribe::parakeet::HEAD_TDT;
    while (t < T && step < cap) {
        const Vec logits = joint(w, enc.data() + t * w.joint.enc_width, p);
        const int k = first_max(logits, 0, static_cast<size_t>(v));
        int64_t dur = 1;
        // Duration logits follow the v token logits. A list with a single entry is taken without
        // reading them.
        if (tdt) dur = w.durations.size() < 2 ? w.durations[0] : w.durations[first_max(logits, v, w.durations.size())];
        // A blank leaves state, next and p alone, so the predictor moves on only with emitted
        // tokens.
        if (k != blank) {
            out.push_back({k, static_cast<float>(plain_confidence(logits, v)), static_cast<int32_t>(t), static_cast<int32_t>(dur)});
            state = next;
            last = k;
            p = predict(w, last, state, next);
        }
        step += 1;
        if (!tdt) {
            // Without durations a frame is held until a blank or until max_symbols tokens have
            // come from it.
            if (k == blank || ++counter >= w.max_symbols) {
                t += 1;
                counter = 0;
            }
            continue;
        }
        t += dur;
        // A zero duration stays on the frame; max_symbols of them in a row force a move by one, or
        // a repeated blank of duration 0 would spin until the cap.
        if (dur > 0) {
            counter = 0;
        } else if (++counter >= w.max_symbols) {
            counter = 0;
            t += 1;
        }
    }
    return out;
}

inline std::vector<transcribe::parakeet::TdtToken> naive_ctc(const transcribe::parakeet::HostDecoderWeights & w, const Vec & enc, int T) {
    std::vector<transcribe::parakeet::TdtToken> out;
    int prev = -1;
    const size_t c = static_cast<size_t>(w.ctc_classes), d = static_cast<size_t>(w.ctc_width);
    for (int t = 0; t < T; ++t) {
        Vec logits = matvec(w.ctc_w, c, d, Vec(enc.begin() + t * d, enc.begin() + (t + 1) * d));
        double m = -INFINITY, s = 0.0;
        // The bias is added in place while the maximum is sought, so the later reads of logits see
        // biased values.
        for (size_t k = 0; k < c; ++k) m = std::max(m, logits[k] += w.ctc_b[k]);
        for (size_t k = 0; k < c; ++k) s += std::exp(logits[k] - m);
        const int k = first_max(logits, 0, c);
        if (k != prev && k != w.ctc_blank) out.push_back({k, static_cast<float>(std::exp(logits[k] - m) / s), t, 1});
        // Blanks are remembered too, so the same class on both sides of a blank gives two tokens,
        // while a direct repeat gives one.
        prev = k;
    }
    return out;
}

}  // namespace orvel::test
