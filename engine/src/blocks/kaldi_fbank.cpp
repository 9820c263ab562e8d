/*
 * Turns PCM samples into stacked, optionally normalised log mel features. create checks the
 * settings first because the constructor and compute divide, allocate and index by them unchecked;
 * the constructor then builds the filter bank and the window once. compute takes the samples
 * through framing, FFT, filter bank and log into a frame-major array, then stacks and normalises.
 * It keeps its working buffers local and only reads the members.
 */
#include "blocks/kaldi_fbank.h"

#include "base/blas.h"
#include "base/log.h"
#include "common/fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

namespace transcribe {
namespace {

constexpr double kLowHz = 20.0;
constexpr float kPreemphasis = 0.97f;
constexpr float kLogFloor = 0x1p-23f;  // the float epsilon, as Kaldi floors
// Caps the doubling of fft_size_ in the constructor at 2^24, well inside int.
constexpr int32_t kMaxFrameLength = 1 << 24;
constexpr size_t kFramesPerBlock = 256;  // power spectra held at once

double mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// The sizes compute relies on, or NULL.
const char * check(const KaldiFbankParams & p) {
    if (p.num_mels < 1 || p.frame_length < 1 || p.frame_length > kMaxFrameLength || p.frame_shift < 1 ||
        p.lfr_m < 1 || p.lfr_n < 1 || p.sample_rate < 1 || 0.5 * p.sample_rate <= kLowHz)
        return "invalid geometry";
    if (int64_t(p.num_mels) * p.lfr_m != p.out_dim) return "out_dim is not num_mels x lfr_m";
    // One vector without the other fails the size test, so compute can look at cmvn_shift alone.
    // With apply_cmvn off the sizes are not checked.
    const bool stats = !p.cmvn_shift.empty() || !p.cmvn_scale.empty();
    const size_t dim = static_cast<size_t>(p.out_dim);
    if (p.apply_cmvn && stats && (p.cmvn_shift.size() != dim || p.cmvn_scale.size() != dim))
        return "CMVN vectors do not hold out_dim values";
    return nullptr;
}

}  // namespace

transcribe_status KaldiFbankFrontend::create(KaldiFbankParams params, const char * log_name,
                                             std::unique_ptr<KaldiFbankFrontend> & out) {
    if (const char * problem = check(params)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: kaldi fbank: %s (num_mels=%d sample_rate=%d frame_length=%d frame_shift=%d lfr_m=%d lfr_n=%d "
                "out_dim=%d cmvn %zu/%zu)",
                log_name, problem, params.num_mels, params.sample_rate, params.frame_length, params.frame_shift,
                params.lfr_m, params.lfr_n, params.out_dim, params.cmvn_shift.size(), params.cmvn_scale.size());
        return TRANSCRIBE_ERR_GGUF;
    }
    out.reset(new KaldiFbankFrontend(std::move(params)));
    return TRANSCRIBE_OK;
}

// fft_size_ starts at 1 and doubles until it covers the frame: 400 samples give 512 points and 257
// bins.
KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    while (fft_size_ < params_.frame_length) fft_size_ *= 2;
    const int bins = fft_size_ / 2 + 1, mels = params_.num_mels;

    // Corners equally spaced in mel, but the triangles are drawn in Hz: a bin's
    // weight is linear in its frequency between the corners' frequencies.
    const double low = mel(kLowHz), high = mel(0.5 * params_.sample_rate), step = (high - low) / (mels + 1);
    filterbank_.assign(static_cast<size_t>(mels) * static_cast<size_t>(bins), 0.0f);
    for (int m = 0; m < mels; ++m) {
        const double left = hz(low + m * step), centre = hz(low + (m + 1) * step), right = hz(low + (m + 2) * step);
        float * row = filterbank_.data() + static_cast<size_t>(m) * static_cast<size_t>(bins);
        for (int k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * params_.sample_rate / fft_size_;
            // Corners weigh zero. A triangle narrower than the bin spacing may catch no bin at
            // all; its row stays zero and its energy falls to the log floor.
            if (f <= left || f >= right) continue;
            // Corners at 100, 150 and 210 Hz weigh a bin at 125 Hz 25 / 50 = 0.5 and one at 180 Hz
            // 30 / 60 = 0.5.
            row[k] = static_cast<float>(f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre));
        }
    }

    const int length = params_.frame_length;
    window_.assign(static_cast<size_t>(length), 1.0f);
    // A single-sample window keeps its 1; the formula would divide by zero.
    if (length > 1)
        for (int j = 0; j < length; ++j)
            window_[static_cast<size_t>(j)] =
                static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * j / (length - 1)));
}

int KaldiFbankFrontend::compute(const float * samples, size_t n, std::vector<float> & out) const {
    const size_t length = static_cast<size_t>(params_.frame_length), shift = static_cast<size_t>(params_.frame_shift);
    if (samples == nullptr || n < length) {
        out.clear();
        return 0;
    }
    // Only whole frames count: 16000 samples, length 400 and shift 160 give 15600 / 160 + 1 = 98.
    // n >= length holds here, so the unsigned subtraction cannot wrap.
    const size_t frames = (n - length) / shift + 1, mels = static_cast<size_t>(params_.num_mels);
    const size_t n_fft = static_cast<size_t>(fft_size_), bins = n_fft / 2 + 1;
    const float gain = params_.upscale_samples ? 32768.0f : 1.0f;

    // Log energies, frame-major; power spectra a block of frames at a time.
    std::vector<float> feats(frames * mels);
    orvel::RealFft<double> fft(n_fft);
    std::vector<float> frame(length);
    // The tail beyond length is zeroed only here, once for all frames, so the transform has to
    // leave its input intact.
    std::vector<double> padded(n_fft, 0.0);
    std::vector<std::complex<double>> spectrum(bins);
    std::vector<float> power(std::min(frames, kFramesPerBlock) * bins);
    for (size_t first = 0; first < frames; first += kFramesPerBlock) {
        const size_t count = std::min(kFramesPerBlock, frames - first);
        for (size_t i = 0; i < count; ++i) {
            const float * x = samples + (first + i) * shift;
            double sum = 0.0;
            for (size_t j = 0; j < length; ++j) {
                frame[j] = x[j] * gain;
                sum += frame[j];
            }
            const float mean = static_cast<float>(sum / static_cast<double>(length));
            for (float & s : frame) s -= mean;
            // Runs backwards so that frame[j - 1] is still the unfiltered sample; sample 0 has no
            // predecessor and uses itself.
            for (size_t j = length - 1; j > 0; --j) frame[j] -= kPreemphasis * frame[j - 1];
            frame[0] *= 1.0f - kPreemphasis;
            for (size_t j = 0; j < length; ++j) padded[j] = frame[j] * window_[j];
            fft.forward(padded, spectrum);
            float * p = power.data() + i * bins;
            for (size_t k = 0; k < bins; ++k) p[k] = static_cast<float>(std::norm(spectrum[k]));
        }
        blas::sgemm_abt(static_cast<int>(count), static_cast<int>(mels), static_cast<int>(bins), power.data(),
                        filterbank_.data(), feats.data() + first * mels);
    }
    for (float & v : feats) v = std::log(std::max(v, kLogFloor));

    // Low frame rate: lfr_m frames every lfr_n, centred, clamped at both ends.
    const int64_t m = params_.lfr_m, step = params_.lfr_n, last = static_cast<int64_t>(frames) - 1;
    // Rounds up, so a partial last step still yields a frame: 98 frames at stride 6 give 103 / 6 =
    // 17.
    const size_t out_frames = (frames - 1 + static_cast<size_t>(step)) / static_cast<size_t>(step);
    const size_t dim = static_cast<size_t>(params_.out_dim);
    out.assign(out_frames * dim, 0.0f);
    for (size_t t = 0; t < out_frames; ++t)
        for (int64_t k = 0; k < m; ++k) {
            // With lfr_m = 7, lfr_n = 6 and 98 frames, t = 0 takes 0, 0, 0, 0, 1, 2, 3 and t = 16
            // takes 93 to 97, then 97 twice more.
            const int64_t src = std::clamp(static_cast<int64_t>(t) * step + k - (m - 1) / 2, int64_t{0}, last);
            std::copy_n(feats.data() + static_cast<size_t>(src) * mels, mels,
                        out.data() + t * dim + static_cast<size_t>(k) * mels);
        }

    if (params_.apply_cmvn && !params_.cmvn_shift.empty())
        for (size_t t = 0; t < out_frames; ++t) {
            float * row = out.data() + t * dim;
            for (size_t d = 0; d < dim; ++d) row[d] = (row[d] + params_.cmvn_shift[d]) * params_.cmvn_scale[d];
        }
    return static_cast<int>(out_frames);
}

}  // namespace transcribe
