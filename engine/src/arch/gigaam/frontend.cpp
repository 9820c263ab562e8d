/*
 * Turns audio samples into log-mel features on the host: windowed frames go through a real-input
 * FFT, become power spectra, are multiplied by a mel filterbank and are clamped and logged.
 * GigaamMelFrontend must be initialised before compute, which then only reads the object and gives
 * each worker its own buffers. MixedRadixFft halves the length while it is even and finishes with
 * a direct transform of the odd rest.
 */
#include "arch/gigaam/frontend.h"

#include "base/blas.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace transcribe::gigaam {
namespace {

// Bounds the logarithm to about -20.7 to 20.7, so digital silence gives a finite value instead of
// minus infinity.
constexpr float kClampMin = 1e-9f;
constexpr float kClampMax = 1e9f;

// Reads four bytes per element, so the tensor must be F32. Going through the backend call also
// works for weights in device memory.
std::vector<float> host_copy(const ggml_tensor * t) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
    return values;
}

}  // namespace

// Prepares one twiddle table per halving: n = 400 gives tables for 400, 200, 100 and 50, then a 25
// x 25 cosine and sine table. A power of two needs no odd tables. Raising n to at least 1 matters
// because 0 would halve forever.
MixedRadixFft::MixedRadixFft(int n) : n_(std::max(n, 1)) {
    int m = n_;
    for (; m % 2 == 0; m /= 2) {
        std::vector<float> & w = twiddles_.emplace_back(static_cast<size_t>(m));
        for (int k = 0; k < m / 2; ++k) {
            const double angle = -2.0 * std::numbers::pi * k / m;
            w[2 * static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
            w[2 * static_cast<size_t>(k) + 1] = static_cast<float>(std::sin(angle));
        }
    }
    if (m == 1) return;
    odd_cos_.resize(static_cast<size_t>(m) * m);
    odd_sin_.resize(odd_cos_.size());
    for (int k = 0; k < m; ++k)
        for (int j = 0; j < m; ++j) {
            const double theta = (static_cast<double>(k) * -2.0 * std::numbers::pi * j) / m;
            odd_cos_[static_cast<size_t>(k) * m + j] = std::cos(theta);
            odd_sin_[static_cast<size_t>(k) * m + j] = std::sin(theta);
        }
}

// `in` needs room for 2n floats and is scratch beyond the first n. `out` needs up to 6n, of which
// the first 2n receive the spectrum as pairs of real and imaginary parts.
void MixedRadixFft::transform(float * in, float * out) const { run(in, n_, 0, out); }

void MixedRadixFft::run(float * in, int n, size_t level, float * out) const {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            const double * c = odd_cos_.data() + static_cast<size_t>(k) * n;
            const double * s = odd_sin_.data() + static_cast<size_t>(k) * n;
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                re = std::fma(static_cast<double>(in[j]), c[j], re);
                im = std::fma(static_cast<double>(in[j]), s[j], im);
            }
            out[2 * k] = static_cast<float>(re);
            out[2 * k + 1] = static_cast<float>(im);
        }
        return;
    }
    const int half = n / 2;
    float * sub_in = in + n;
    float * even = out + 2 * n;
    float * odd = out + 3 * n;
    for (int j = 0; j < half; ++j) sub_in[j] = in[2 * j];
    // The even half must run first: its scratch space reaches into the region at `odd`, which the
    // second call then fills. The odd call writes only from there on, so the even result survives.
    // sub_in can be reused because the first call is done with it.
    run(sub_in, half, level + 1, even);
    for (int j = 0; j < half; ++j) sub_in[j] = in[2 * j + 1];
    run(sub_in, half, level + 1, odd);
    const float * w = twiddles_[level].data();
    // One product serves two outputs: bin k is even + w * odd and bin k + half is even - w * odd.
    for (int k = 0; k < half; ++k) {
        const float wr = w[2 * k], wi = w[2 * k + 1];
        const float ore = odd[2 * k], oim = odd[2 * k + 1];
        const float tr = std::fma(wr, ore, -(wi * oim));
        const float ti = std::fma(wr, oim, wi * ore);
        const float ere = even[2 * k], eim = even[2 * k + 1];
        out[2 * k] = ere + tr;
        out[2 * k + 1] = eim + ti;
        out[2 * (k + half)] = ere - tr;
        out[2 * (k + half) + 1] = eim - ti;
    }
}

void GigaamMelFrontend::init(const GigaamHParams & hp, const GigaamWeights & w) {
    const FrontendParams & fe = hp.frontend;
    init(fe.n_fft, fe.win_length, fe.hop_length, fe.num_mels, host_copy(w.window), host_copy(w.mel_filterbank));
}

// Keeps n_fft / 2 + 1 bins, 201 for 400, since the rest of a real signal's spectrum mirrors them.
// `window` must hold win_length values, at most n_fft, `filterbank` num_mels rows of that many
// bins, and hop_length must be positive.
void GigaamMelFrontend::init(int32_t n_fft, int32_t win_length, int32_t hop_length, int32_t num_mels,
                             std::vector<float> window, std::vector<float> filterbank) {
    n_bins_ = n_fft / 2 + 1;
    n_mels_ = num_mels;
    n_fft_ = n_fft;
    win_length_ = win_length;
    hop_length_ = hop_length;
    fft_ = MixedRadixFft(n_fft);
    window_ = std::move(window);
    filterbank_ = std::move(filterbank);
}

transcribe_status GigaamMelFrontend::compute(const float * samples, size_t n, std::vector<float> & features,
                                             int & n_frames, int n_threads) const {
    if (samples == nullptr || win_length_ < 1 || n < static_cast<size_t>(win_length_))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Only whole windows count, without padding. 16000 samples with a window of 400 and a hop of
    // 160 give 15600 / 160 + 1 = 98 frames, and the last 80 samples are left out.
    const size_t frames = (n - static_cast<size_t>(win_length_)) / static_cast<size_t>(hop_length_) + 1;
    const size_t bins = static_cast<size_t>(n_bins_), fft = static_cast<size_t>(n_fft_);
    const size_t hop = static_cast<size_t>(hop_length_), width = static_cast<size_t>(win_length_);
    features.assign(static_cast<size_t>(n_mels_) * frames, 0.0f);
    n_frames = static_cast<int>(frames);

    std::vector<float> power(frames * bins);
    const int requested = n_threads < 1 ? default_n_threads(8) : n_threads;
    const int workers = static_cast<int>(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(requested), frames)));
    run_on_threads(workers, [&](int w) {
        std::vector<float> real(2 * fft, 0.0f), spectrum(8 * fft, 0.0f);
        // Worker w takes frames w, w + workers and so on. Each frame has its own row in `power`,
        // so no locking is needed.
        for (size_t t = static_cast<size_t>(w); t < frames; t += static_cast<size_t>(workers)) {
            std::fill(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(fft), 0.0f);
            const float * frame = samples + t * hop;
            // A window shorter than n_fft is aligned to the start, and the zeros after it fill the
            // transform.
            for (size_t i = 0; i < width; ++i) real[i] = frame[i] * window_[i];
            fft_.transform(real.data(), spectrum.data());
            float * row = power.data() + t * bins;
            for (size_t k = 0; k < bins; ++k) {
                const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
                row[k] = std::fma(re, re, im * im);
            }
        }
    });
    // Multiplies the filterbank by the transposed power rows, giving one row per mel band and one
    // column per frame.
    blas::sgemm_abt(n_mels_, n_frames, n_bins_, filterbank_.data(), power.data(), features.data());
    for (float & v : features) v = std::log(std::min(std::max(v, kClampMin), kClampMax));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
