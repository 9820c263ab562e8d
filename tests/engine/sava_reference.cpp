/*
 * Runs the whole network for one audio frame in double precision, giving tests values to hold the
 * engine against. A call of step goes from samples to spectral features, through a mixer and the
 * trunk's layers, then into a voice activity head and a turn head. Each call leaves state that the
 * next one reads: audio, features, layer states, keys and values, and a speech probability. Frames
 * therefore have to come in stream order, and a new stream needs a new object.
 */
#include "sava_reference.h"

#include <cmath>
#include <numbers>

namespace orvel::test {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

}  // namespace

// The writer is kept by reference and read on each step, so it has to outlive this object.
SavaReference::SavaReference(const SavaSpec & spec, const GgufWriter & writer) : s_(spec), writer_(writer) {
    const size_t u = s_.frame_samples / s_.hop_length;
    // With n_fft 512, hop 160 and 320 samples a frame, 352 old samples and 320 new ones make 672,
    // and the second window, 160 to 672, ends exactly on the newest sample.
    context_.assign(s_.n_fft - s_.hop_length, 0.0);
    prev_features_.assign(s_.num_mels * u + 1, 0.0);
    const size_t I = s_.expand * s_.hidden, C = I + 2 * s_.groups * s_.state_size;
    // The two heads own one attention each, and their caches come after the trunk's.
    size_t attentions = 2;
    for (const std::string & kind : s_.layers) {
        if (kind == "mamba") {
            conv_state.emplace_back((s_.conv_kernel - 1) * C, 0.0);
            scan_state.emplace_back(s_.state_size * I, 0.0);
        } else {
            ++attentions;
        }
    }
    caches_.resize(attentions);
}

// Weights lie row by row, one row per output, with the row length taken from x: for three inputs,
// output 1 and input 2 meet at m[5]. Biases are left to the callers.
SavaReference::Vec SavaReference::linear(const std::string & name, const Vec & x, size_t out) const {
    const std::vector<float> & m = w(name);
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        for (size_t i = 0; i < x.size(); ++i) y[o] += m[o * x.size() + i] * x[i];
    }
    return y;
}

// The 1e-5 under the root keeps an all-zero vector at zero instead of dividing by zero.
SavaReference::Vec SavaReference::rms(const Vec & x, const std::string & weight) const {
    double sum = 0;
    for (double v : x) sum += v * v;
    const double scale = 1.0 / std::sqrt(sum / static_cast<double>(x.size()) + 1e-5);
    const std::vector<float> & g = w(weight);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * g[i];
    return y;
}

// Adds its input back itself, so the caller assigns the result; attention and mamba return just
// the change, which the caller has to add.
SavaReference::Vec SavaReference::mlp(const std::string & p, const Vec & h) const {
    const size_t inner = w(p + ".mlp.gate.weight").size() / h.size();
    const Vec n = rms(h, p + ".norm_mlp.weight");
    const Vec gate = linear(p + ".mlp.gate.weight", n, inner), up = linear(p + ".mlp.up.weight", n, inner);
    Vec act(inner);
    for (size_t i = 0; i < inner; ++i) act[i] = silu(gate[i]) * up[i];
    const Vec down = linear(p + ".mlp.down.weight", act, h.size());
    Vec out = h;
    for (size_t i = 0; i < h.size(); ++i) out[i] += down[i];
    return out;
}

// Relies on position_ being the number of entries already in the cache: the push below then puts
// this frame at index position_, where the scoring loop looks it up.
SavaReference::Vec SavaReference::attention(const std::string & p, const SavaAttnSpec & a, Cache & cache,
                                            const Vec & h) const {
    const size_t d = s_.head_dim, Hq = a.num_heads, Hkv = a.num_kv_heads, half = d / 2;
    // The projection holds query heads, then key heads, then value heads, each d wide: with 4
    // query and 2 key heads, keys start at 4 * d and values at 6 * d.
    const Vec qkv = linear(p + ".attn.qkv.weight", rms(h, p + ".norm_attn.weight"), (Hq + 2 * Hkv) * d);
    const std::vector<float> & freqs = w("rope.freqs");
    // Normalises one head and rotates it by its position, pairing entry k with k + half rather
    // than with its neighbour. Values skip both steps.
    auto head = [&](size_t offset, const std::string & norm) {
        Vec x = rms(Vec(qkv.begin() + static_cast<long>(offset), qkv.begin() + static_cast<long>(offset + d)), norm);
        Vec out(d);
        for (size_t k = 0; k < half; ++k) {
            const double angle = static_cast<double>(position_) * freqs[k];
            out[k] = x[k] * std::cos(angle) - x[k + half] * std::sin(angle);
            out[k + half] = x[k + half] * std::cos(angle) + x[k] * std::sin(angle);
        }
        return out;
    };
    Vec keys, values;
    for (size_t g = 0; g < Hkv; ++g) {
        const Vec k = head((Hq + g) * d, p + ".attn.k_norm.weight");
        keys.insert(keys.end(), k.begin(), k.end());
        values.insert(values.end(), qkv.begin() + static_cast<long>((Hq + Hkv + g) * d),
                      qkv.begin() + static_cast<long>((Hq + Hkv + g + 1) * d));
    }
    cache.k.push_back(keys);
    cache.v.push_back(values);
    // The window counts the current frame: at position 5 with a window of 4 it covers 2 to 5.
    const long first = std::max(0L, position_ - static_cast<long>(a.sliding_window) + 1);
    Vec o(Hq * d, 0.0);
    for (size_t hq = 0; hq < Hq; ++hq) {
        const Vec q = head(hq * d, p + ".attn.q_norm.weight");
        // Neighbouring query heads share a key and value head: of 4 over 2, heads 0 and 1 take 0,
        // heads 2 and 3 take 1. Hq has to be a multiple of Hkv.
        const size_t g = hq / (Hq / Hkv);
        std::vector<double> scores;
        double top = -1e300;
        for (long t = first; t <= position_; ++t) {
            double dot = 0;
            for (size_t i = 0; i < d; ++i) dot += q[i] * cache.k[static_cast<size_t>(t)][g * d + i];
            scores.push_back(dot / std::sqrt(static_cast<double>(d)));
            top = std::max(top, scores.back());
        }
        double total = 0;
        // Taking off the top score makes the largest term exp(0) = 1, so the exponentials cannot
        // overflow and the total is not zero.
        for (double & sc : scores) total += (sc = std::exp(sc - top));
        for (long t = first; t <= position_; ++t) {
            for (size_t i = 0; i < d; ++i)
                o[hq * d + i] += scores[static_cast<size_t>(t - first)] / total * cache.v[static_cast<size_t>(t)][g * d + i];
        }
        // Takes away the part of the output that lies along this frame's own value vector. For
        // output (2, 1), value (1, 0) and an alpha of 1 the coefficient is 2, which leaves (0, 1).
        if (a.xsa) {
            double along = 0, length = 0;
            for (size_t i = 0; i < d; ++i) {
                along += o[hq * d + i] * values[g * d + i];
                length += values[g * d + i] * values[g * d + i];
            }
            const double coef = a.xsa_alpha * along / std::max(length, 1e-12);
            for (size_t i = 0; i < d; ++i) o[hq * d + i] -= coef * values[g * d + i];
        }
    }
    return linear(p + ".attn.out.weight", o, h.size());
}

// The layer number picks the weights; index counts just the Mamba layers and picks the states,
// which are updated in place.
SavaReference::Vec SavaReference::mamba(size_t layer, size_t index, const Vec & h) {
    const std::string p = "trunk." + std::to_string(layer);
    const size_t I = s_.expand * s_.hidden, P = s_.mamba_head_dim, Hm = I / P, N = s_.state_size, G = s_.groups;
    const size_t C = I + 2 * G * N, K = s_.conv_kernel;
    const Vec zxd = linear(p + ".ssm.in.weight", rms(h, p + ".norm_mix.weight"), 2 * I + 2 * G * N + Hm);
    Vec & conv = conv_state[index];
    const std::vector<float> & cw = w(p + ".ssm.conv1d.weight");
    const std::vector<float> & cb = w(p + ".ssm.conv1d.bias");
    Vec xbc(C);
    for (size_t c = 0; c < C; ++c) {
        double acc = cb[c];
        for (size_t k = 0; k + 1 < K; ++k) acc += cw[c * K + k] * conv[c * (K - 1) + k];
        acc += cw[c * K + K - 1] * zxd[I + c];
        xbc[c] = silu(acc);
        // The shift comes after the sum, which still needs the oldest input. The raw input is
        // stored, not the convolved one.
        for (size_t k = 0; k + 2 < K; ++k) conv[c * (K - 1) + k] = conv[c * (K - 1) + k + 1];
        conv[c * (K - 1) + K - 2] = zxd[I + c];
    }
    Vec & state = scan_state[index];
    const std::vector<float> & A = w(p + ".ssm.a");
    const std::vector<float> & D = w(p + ".ssm.d");
    const std::vector<float> & dt_bias = w(p + ".ssm.dt.bias");
    Vec y(I);
    for (size_t hh = 0; hh < Hm; ++hh) {
        const double dt = std::log1p(std::exp(zxd[I + C + hh] + dt_bias[hh]));
        const double decay = std::exp(dt * A[hh]);
        const size_t g = hh / (Hm / G);
        for (size_t pp = 0; pp < P; ++pp) {
            const double x = xbc[hh * P + pp];
            double acc = 0;
            for (size_t n = 0; n < N; ++n) {
                double & st = state[n + N * (pp + P * hh)];
                // The state takes in the current input before it is read out. A state of 2 with
                // decay 0.5, input weight 1, x 3 and dt 0.1 becomes 1.3.
                st = st * decay + xbc[I + g * N + n] * x * dt;
                acc += st * xbc[I + G * N + g * N + n];
            }
            y[hh * P + pp] = acc + x * D[hh];
        }
    }
    const std::vector<float> & gn = w(p + ".ssm.norm_gated.weight");
    const size_t width = I / G;
    // The gate has to come before the norm, which measures the gated values.
    for (size_t i = 0; i < I; ++i) y[i] *= silu(zxd[i]);
    for (size_t g = 0; g < G; ++g) {
        double sum = 0;
        for (size_t i = 0; i < width; ++i) sum += y[g * width + i] * y[g * width + i];
        const double scale = 1.0 / std::sqrt(sum / static_cast<double>(width) + 1e-5);
        for (size_t i = 0; i < width; ++i) y[g * width + i] *= scale * gn[g * width + i];
    }
    return linear(p + ".ssm.out.weight", y, h.size());
}

SavaReference::Vec SavaReference::features(const float * pcm) {
    const size_t n_fft = s_.n_fft, hop = s_.hop_length, u = s_.frame_samples / hop, M = s_.num_mels;
    const size_t bins = n_fft / 2 + 1;
    Vec audio = context_;
    for (size_t i = 0; i < s_.frame_samples; ++i) audio.push_back(pcm[i]);
    const std::vector<float> & bank = w("frontend.mel_filterbank");
    Vec out;
    for (size_t t = 0; t < u; ++t) {
        Vec power(bins);
        for (size_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (size_t n = 0; n < n_fft; ++n) {
                const double x = (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / n_fft)) *
                                 audio[t * hop + n];
                const double angle = 2 * std::numbers::pi * static_cast<double>(k * n) / n_fft;
                re += x * std::cos(angle);
                im -= x * std::sin(angle);
            }
            power[k] = re * re + im * im;
        }
        for (size_t m = 0; m < M; ++m) {
            double value = 0;
            for (size_t k = 0; k < bins; ++k) value += bank[m * bins + k] * power[k];
            // The floor turns silence into (-10 + 4) * 0.25 = -1.5 rather than minus infinity.
            out.push_back((std::log10(std::max(value, double{1e-10f})) + 4.0) * 0.25);
        }
    }
    double sum = 0;
    for (size_t i = 0; i < s_.frame_samples; ++i) sum += double{pcm[i]} * pcm[i];
    out.push_back(std::log(std::max(double{1e-5f}, std::sqrt(sum / s_.frame_samples))));
    // Takes the tail of old and new samples together, so a frame may be shorter than the context.
    context_.assign(audio.end() - static_cast<long>(context_.size()), audio.end());
    return out;
}

SavaReference::Frame SavaReference::step(const float * pcm) {
    const Vec x = features(pcm);
    Vec mixed = prev_features_;
    mixed.insert(mixed.end(), x.begin(), x.end());
    prev_features_ = x;
    Vec h = rms(linear("mixer.proj.weight", mixed, s_.hidden), "mixer.norm_out.weight");
    // site runs on past the trunk, so the heads take the last two caches, voice activity first.
    size_t mamba_index = 0, site = 0;
    for (size_t i = 0; i < s_.layers.size(); ++i) {
        const Vec mix = s_.layers[i] == "mamba" ? mamba(i, mamba_index++, h)
                                                : attention("trunk." + std::to_string(i), s_.attn, caches_[site++], h);
        for (size_t k = 0; k < h.size(); ++k) h[k] += mix[k];
        h = mlp("trunk." + std::to_string(i), h);
    }
    const Vec t = rms(h, "trunk.norm_out.weight");

    Vec v = linear("head.vad.down.weight", rms(t, "head.vad.norm_in.weight"), s_.vad_hidden);
    const Vec va = attention("head.vad.blk", s_.vad_attn, caches_[site++], v);
    for (size_t k = 0; k < v.size(); ++k) v[k] += va[k];
    v = mlp("head.vad.blk", v);
    const Vec hv = rms(v, "head.vad.norm_out.weight");
    const double vad = linear("head.vad.readout.weight", hv, 1)[0] + w("head.vad.readout.bias")[0];
    double la = linear("head.vad.readout_la.weight", hv, 1)[0] + w("head.vad.readout_la.bias")[0];

    Vec in = rms(t, "head.turn.norm_in.weight");
    for (size_t e = 0; e < s_.vad_embed; ++e)
        in.push_back(prev_speech_ * w("head.turn.speech_embed.weight")[e] + w("head.turn.speech_embed.bias")[e]);
    // Set after the embedding has read it, so the turn head sees the speech probability of the
    // frame before, and 0 on the first frame. It comes from the plain readout, not the look-ahead
    // one.
    prev_speech_ = sigmoid(vad);
    Vec g = linear("head.turn.down.weight", in, s_.turn_hidden);
    const Vec ga = attention("head.turn.blk", s_.turn_attn, caches_[site++], g);
    for (size_t k = 0; k < g.size(); ++k) g[k] += ga[k];
    g = mlp("head.turn.blk", g);
    const Vec turn = linear("head.turn.readout.weight", rms(g, "head.turn.norm_out.weight"), s_.horizons.size());
    if (position_ < static_cast<long>(s_.lookahead)) la = s_.no_speech_logit;
    // Moves on after both heads, since their attentions use it for the rotation and the cache
    // index.
    ++position_;
    return {sigmoid(la), sigmoid(turn[0] + w("head.turn.readout.bias")[0])};
}

}  // namespace orvel::test
