/*
 * Computes, one frame at a time and in double precision, the speech probabilities that the tests
 * compare with the engine's scores, and makes repeatable audio to feed both. The constructor
 * copies the tensors out of the writer by name, then clears the state. Scoring takes a frame
 * through STFT magnitudes, four convolutions, an LSTM cell and a sigmoid head. It reads and
 * rewrites the hidden state, cell state and audio context, so successive calls continue one stream
 * until a reset.
 */
#include "silero_reference.h"

#include <cmath>
#include <numbers>

namespace orvel::test {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

SileroReference::SileroReference(const SileroSpec & spec, const GgufWriter & w) : s_(spec) {
    basis_ = w.values("frontend.stft_basis");
    for (int k = 0; k < 4; ++k) {
        conv_w_[k] = w.values("enc." + std::to_string(k) + ".conv.weight");
        conv_b_[k] = w.values("enc." + std::to_string(k) + ".conv.bias");
    }
    w_ih_ = w.values("lstm.weight_ih");
    w_hh_ = w.values("lstm.weight_hh");
    b_ih_ = w.values("lstm.bias_ih");
    b_hh_ = w.values("lstm.bias_hh");
    head_w_ = w.values("head.weight");
    head_b_ = w.values("head.bias")[0];
    // Besides zeroing, this gives the state vectors the sizes that score relies on.
    reset();
}

void SileroReference::reset() {
    h_.assign(s_.lstm_hidden, 0.0);
    c_.assign(s_.lstm_hidden, 0.0);
    context_.assign(s_.context_samples, 0.0);
}

std::vector<double> SileroReference::score(const std::vector<float> & pcm, size_t frames) {
    const size_t C = s_.context_samples, F = s_.frame_samples, W = C + F, n_fft = s_.n_fft;
    const size_t n_freq = n_fft / 2 + 1, H = s_.lstm_hidden;
    std::vector<double> out;
    for (size_t f = 0; f < frames; ++f) {
        std::vector<double> p(context_);
        for (size_t i = 0; i < F; ++i) p.push_back(pcm[f * F + i]);
        // Mirrors the tail without repeating the last sample: with W = 576 the first added sample
        // copies p[574], the next p[573]. This needs reflect_pad < W.
        for (size_t m = 0; m < s_.reflect_pad; ++m) p.push_back(p[W - 2 - m]);
        // Counts whole windows: 640 samples with n_fft 256 and hop 128 give 384 / 128 + 1 = 4.
        const size_t T0 = (p.size() - n_fft) / s_.hop_length + 1;
        // in[c][t]: channels by time steps.
        std::vector<std::vector<double>> in(n_freq, std::vector<double>(T0));
        for (size_t t = 0; t < T0; ++t) {
            for (size_t c = 0; c < n_freq; ++c) {
                double re = 0, im = 0;
                for (size_t n = 0; n < n_fft; ++n) {
                    const double x = p[t * s_.hop_length + n];
                    // The first n_freq rows of the basis give the real part and the next n_freq
                    // rows the imaginary part.
                    re += basis_[c * n_fft + n] * x;
                    im += basis_[(n_freq + c) * n_fft + n] * x;
                }
                in[c][t] = std::sqrt(re * re + im * im);
            }
        }
        for (int k = 0; k < 4; ++k) {
            const size_t c_in = s_.channels[k], c_out = s_.channels[k + 1], stride = s_.strides[k];
            const size_t t_in = in[0].size(), t_out = (t_in - 1) / stride + 1;
            std::vector<std::vector<double>> next(c_out, std::vector<double>(t_out));
            for (size_t o = 0; o < c_out; ++o) {
                for (size_t j = 0; j < t_out; ++j) {
                    double acc = conv_b_[k][o];
                    for (size_t c = 0; c < c_in; ++c) {
                        for (size_t tap = 0; tap < 3; ++tap) {
                            // The kernel of three is centred on stride * j. The index is signed
                            // because tap 0 of step 0 falls at -1; steps outside the input count
                            // as zero.
                            const long t = static_cast<long>(stride * j + tap) - 1;
                            if (t >= 0 && t < static_cast<long>(t_in))
                                acc += conv_w_[k][tap + 3 * (c + c_in * o)] * in[c][static_cast<size_t>(t)];
                        }
                    }
                    next[o][j] = std::max(acc, 0.0);
                }
            }
            in = std::move(next);
        }
        const size_t n_in = in.size();
        std::vector<double> gates(4 * H);
        for (size_t g = 0; g < 4 * H; ++g) {
            double acc = double{b_ih_[g]} + b_hh_[g];
            for (size_t i = 0; i < n_in; ++i) acc += w_ih_[g * n_in + i] * in[i][0];
            // h_ still holds the previous frame's output here, so all the gates must be finished
            // before the loop below overwrites it.
            for (size_t k = 0; k < H; ++k) acc += w_hh_[g * H + k] * h_[k];
            gates[g] = acc;
        }
        double logit = head_b_;
        for (size_t k = 0; k < H; ++k) {
            const double i = sigmoid(gates[k]), fg = sigmoid(gates[H + k]), g = std::tanh(gates[2 * H + k]),
                         o = sigmoid(gates[3 * H + k]);
            // The four blocks of H gates are input, forget, candidate and output. The cell is
            // updated first because the new h_ is taken from it.
            c_[k] = fg * c_[k] + i * g;
            h_[k] = o * std::tanh(c_[k]);
            logit += head_w_[k] * std::max(h_[k], 0.0);
        }
        out.push_back(sigmoid(logit));
        // Keeps the last C samples before the reflected tail, so mirrored audio never enters the
        // next frame's context.
        context_.assign(p.begin() + static_cast<long>(W - C), p.begin() + static_cast<long>(W));
    }
    return out;
}

std::vector<float> mixed_audio(size_t samples, unsigned seed) {
    std::vector<float> out(samples);
    uint32_t state = seed;
    for (size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state give noise in [-0.5, 0.5).
        const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
        const double t = static_cast<double>(i) / 16000.0;
        switch ((i / 4000) % 4) {
            case 0: out[i] = static_cast<float>(0.3 * noise); break;
            case 1: out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t)); break;
            case 2: out[i] = 0.0f; break;
            // t runs from the start of the buffer, so the first chirp begins at 0.75 s, where its
            // frequency is 200 + 6000 * 0.75 = 4700 Hz.
            default: out[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (200 + 3000 * t) * t)); break;
        }
    }
    return out;
}

}  // namespace orvel::test
