/*
 * Turns PCM samples into log-mel features, stored mel row by mel row, for a whole clip at once or
 * block by block. The constructor checks the geometry and builds the window, filterbank and FFT
 * tables; after that the front end is only read. A clip passes through frame_counts, which fixes
 * the frame numbers, log_mel, which pads, windows, transforms and takes logs, and then normalise.
 * MelRecording reaches the same values in blocks: open() gathers any statistics over the whole
 * clip first, and frames() recomputes the requested frames and normalises them with those.
 */
#include "blocks/mel_frontend.h"
#include "blocks/clip_length.h"

#include "base/blas.h"
#include "base/log.h"
#include "base/threads.h"
#include "common/fft.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <numbers>

namespace transcribe {
namespace {

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Linear below 1000 Hz and logarithmic above; both branches meet at mel 15, since 1000 / (200 / 3)
// = 15. 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double f) {
    const double step = std::log(6.4) / 27.0;
    return f < 1000.0 ? f / (200.0 / 3.0) : 15.0 + std::log(f / 1000.0) / step;
}

// Exact inverse of hz_to_mel, split at mel 15: mel 42 comes back as 1000 * 6.4 = 6400 Hz.
double mel_to_hz(double m) {
    const double step = std::log(6.4) / 27.0;
    return m < 15.0 ? 200.0 / 3.0 * m : 1000.0 * std::exp((m - 15.0) * step);
}

}  // namespace

// Resolves the config strings to enums once, so later code switches on enums only. An unrecognised
// string is no error: it falls back to reflect padding, a symmetric Hann window or per-feature
// normalisation.
MelFrontend::MelFrontend(const MelConfig & config) : config_(config) {
    const std::string & pad = config_.pad_mode;
    pad_ = pad == "constant" ? Pad::constant : pad == "none" ? Pad::none : Pad::reflect;
    const std::string & win = config_.window;
    window_kind_ = win == "hann_periodic"      ? Window::hann_periodic
                   : win == "hamming_periodic" ? Window::hamming_periodic
                                               : Window::hann_symmetric;
    const std::string & norm = config_.normalize;
    norm_ = norm == "per_utterance"   ? Norm::per_utterance
            : norm == "global"        ? Norm::global
            : norm == "sentence_mean" ? Norm::sentence_mean
            : norm == "none"          ? Norm::none
                                      : Norm::per_feature;

    // Must come before the tables, whose sizes and divisions rely on checked values. On an error
    // the object stays without tables, and frame_counts refuses every request.
    geometry_error_ = check_geometry();
    if (geometry_error_) return;
    // A real signal's spectrum is symmetric, so n_fft / 2 + 1 bins carry all of it: 257 for n_fft
    // 512. build_filterbank needs this value.
    n_freq_ = config_.n_fft / 2 + 1;
    build_window();
    build_filterbank();

    const int rows = config_.num_mels;
    // Half-open range of bins with non-zero weight per mel row, so the mixed-radix path can skip
    // the rest. A row of zeros keeps 0..0 and yields zero energy.
    band_begin_.assign(static_cast<size_t>(rows), 0);
    band_end_.assign(static_cast<size_t>(rows), 0);
    for (int m = 0; m < rows; ++m) {
        const float * row = filterbank_.data() + static_cast<size_t>(m) * static_cast<size_t>(n_freq_);
        int first = -1, last = -1;
        for (int k = 0; k < n_freq_; ++k)
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        if (first >= 0) {
            // Rounded down to a multiple of 4: a first bin of 6 starts the range at 4. The extra
            // bins have zero weight, so they add nothing to the sum.
            band_begin_[static_cast<size_t>(m)] = first / 4 * 4;
            band_end_[static_cast<size_t>(m)] = last + 1;
        }
    }

    const int n = config_.n_fft;
    // Chooses between two paths: a power of two uses the double-precision RealFft and a tiled
    // matrix product, any other size the float mixed-radix transform, which needs the tables
    // below.
    fftw_ = is_power_of_two(n);
    if (!fftw_) {
        cos_table_.resize(static_cast<size_t>(n));
        sin_table_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * std::numbers::pi * i / n;
            cos_table_[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
            sin_table_[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
        }
    }
}

constexpr int k_most_fft = 65536, k_most_mels = 1024;

// Returns nullptr when the geometry is usable, else a string literal that can be kept without
// owning it.
const char * MelFrontend::check_geometry() const {
    const MelConfig & c = config_;
    // The upper bounds are far above any real front end (a 4 s window at 16 kHz); a file's
    // keys could otherwise ask for gigabytes of window, tables and filterbank.
    if (c.n_fft <= 0 || c.n_fft > k_most_fft) return "n_fft must be in 1..65536";
    if (c.hop_length <= 0) return "hop_length must be positive";
    // A window longer than the frame would make the centring offset in build_window negative and
    // write outside window_.
    if (c.win_length <= 0 || c.win_length > c.n_fft) return "win_length must be in 1..n_fft";
    if (c.num_mels <= 0 || c.num_mels > k_most_mels) return "num_mels must be in 1..1024";
    const size_t n_freq = static_cast<size_t>(c.n_fft / 2 + 1);
    // A stored filterbank is used as it is, so only its size matters; sample rate and band limits
    // are checked only when the filterbank has to be computed. For 80 mels and n_fft 512 the size
    // must be 80 * 257 = 20560.
    if (!c.mel_filterbank.empty()) {
        if (c.mel_filterbank.size() != static_cast<size_t>(c.num_mels) * n_freq)
            return "stored filterbank is not num_mels x (n_fft/2+1)";
    } else {
        if (c.sample_rate <= 0) return "sample_rate must be positive";
        // Written as a negation so that a NaN limit is rejected too.
        if (!(c.f_max > c.f_min)) return "f_max must be above f_min";
    }
    return nullptr;
}

// Fills window_ to the full n_fft length, with zeros around the win_length active values, so the
// framing loops can multiply whole frames without knowing win_length.
void MelFrontend::build_window() {
    const int n_fft = config_.n_fft, win = config_.win_length;
    window_.assign(static_cast<size_t>(n_fft), 0.0);
    const int centre = (n_fft - win) / 2;
    if (!config_.window_values.empty()) {
        // Without padding a stored window sits at the start of the frame, otherwise in its centre:
        // win 400 in n_fft 512 covers 56..455. Stored values past win_length are ignored, and a
        // shorter list leaves zeros.
        const int start = pad_ == Pad::none ? 0 : centre;
        const size_t count = std::min(static_cast<size_t>(win), config_.window_values.size());
        for (size_t i = 0; i < count; ++i) window_[static_cast<size_t>(start) + i] = config_.window_values[i];
        return;
    }
    const double two_pi = 2.0 * std::numbers::pi;
    for (int i = 0; i < win; ++i) {
        double w;
        switch (window_kind_) {
        case Window::hamming_periodic: w = 0.54 - 0.46 * std::cos(two_pi * i / win); break;
        case Window::hann_periodic: w = 0.5 - 0.5 * std::cos(two_pi * i / win); break;
        // Periodic windows divide by win, the symmetric one by win - 1: for win 4 periodic Hann is
        // 0, 0.5, 1, 0.5 and symmetric Hann 0, 0.75, 0.75, 0. A window of one value would divide
        // by zero, hence the 1.0.
        default: w = win > 1 ? 0.5 - 0.5 * std::cos(two_pi * i / (win - 1)) : 1.0; break;
        }
        window_[static_cast<size_t>(centre + i)] = w;
    }
}

// Copies the stored filterbank or computes triangular filters, one row of n_freq_ weights per mel.
void MelFrontend::build_filterbank() {
    if (!config_.mel_filterbank.empty()) {
        filterbank_ = config_.mel_filterbank;
        return;
    }
    const int rows = config_.num_mels;
    const double mel_lo = hz_to_mel(config_.f_min), mel_hi = hz_to_mel(config_.f_max);
    std::vector<double> edge(static_cast<size_t>(rows) + 2);
    // rows + 2 points evenly spaced in mel, converted back to Hz. Filter m spans edges m to m + 2
    // and peaks at m + 1, so neighbours overlap by half.
    for (size_t i = 0; i < edge.size(); ++i) edge[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * i / (rows + 1));
    filterbank_.assign(static_cast<size_t>(rows) * static_cast<size_t>(n_freq_), 0.0f);
    for (int m = 0; m < rows; ++m) {
        const double lo = edge[static_cast<size_t>(m)], mid = edge[static_cast<size_t>(m) + 1],
                     hi = edge[static_cast<size_t>(m) + 2];
        // Scales each triangle to unit area over Hz, so wide high-frequency filters do not
        // outweigh narrow low ones.
        const double area = 2.0 / (hi - lo);
        for (int k = 0; k < n_freq_; ++k) {
            const double f = static_cast<double>(config_.sample_rate) * k / config_.n_fft;
            // The smaller of the rising and falling slope, cut at zero outside the triangle. With
            // edges 100, 150 and 200 Hz, a bin at 125 Hz gets 0.5, times 2 / 100 makes 0.01.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            filterbank_[static_cast<size_t>(m) * static_cast<size_t>(n_freq_) + static_cast<size_t>(k)] =
                static_cast<float>(w * area);
        }
    }
}

// Halves n while it is even, then does a direct DFT on the odd remainder: 400 goes 200, 100, 50,
// 25. Writes n interleaved complex values to out. The caller provides 2n floats in in and 4n in
// out, because the upper parts serve as scratch; in[0, n) is left intact. table_len must be a
// multiple of n.
void mixed_radix_fft_f32(float * in, int n, const float * cos_table, const float * sin_table, int table_len,
                         float * out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    const int stride = table_len / n;  // table index of the unit angle 2 pi / n
    if (n % 2 == 1) {
        for (int i = 0; i < n; ++i) {
            float re = 0.0f, im = 0.0f;
            for (int j = 0; j < n; ++j) {
                // The product is taken in 64 bits because i * j can pass INT_MAX for a large odd
                // n. Reducing it modulo n keeps the index inside the table, as the angle repeats
                // every n steps.
                const int idx = static_cast<int>(static_cast<int64_t>(i) * j % n) * stride;
                re += in[j] * cos_table[idx];
                im -= in[j] * sin_table[idx];
            }
            out[2 * i] = re;
            out[2 * i + 1] = im;
        }
        return;
    }
    // Each half is transformed from in + n (its own scratch is the rest of
    // in) into out + 2n; the even result is parked in out[0, n) meanwhile.
    const int half = n / 2;
    float * sub_in = in + n;
    float * sub_out = out + 2 * n;
    for (int j = 0; j < half; ++j) sub_in[j] = in[2 * j];
    mixed_radix_fft_f32(sub_in, half, cos_table, sin_table, table_len, sub_out);
    // Saves the even half's n floats before the odd half overwrites sub_out. The odd samples can
    // still be read from in because the recursion writes only beyond in + n.
    std::copy(sub_out, sub_out + n, out);
    for (int j = 0; j < half; ++j) sub_in[j] = in[2 * j + 1];
    mixed_radix_fft_f32(sub_in, half, cos_table, sin_table, table_len, sub_out);
    for (int k = 0; k < half; ++k) {
        const float c = cos_table[k * stride], s = sin_table[k * stride];
        const float ore = sub_out[2 * k], oim = sub_out[2 * k + 1];
        const float wre = c * ore + s * oim, wim = c * oim - s * ore;  // (c - i s) * O_k
        const float ere = out[2 * k], eim = out[2 * k + 1];
        out[2 * k] = ere + wre;
        out[2 * k + 1] = eim + wim;
        // The twiddle factor changes sign half a turn later, so one product serves both bin k and
        // bin k + half.
        out[2 * (k + half)] = ere - wre;
        out[2 * (k + half) + 1] = eim - wim;
    }
}

// Fills power with one row of n_freq_ values per frame. signal must hold (n_frames - 1) *
// hop_length + n_fft samples.
void MelFrontend::power_spectra(const std::vector<double> & signal, int n_frames, int workers,
                                std::vector<float> & power) const {
    const size_t n_fft = static_cast<size_t>(config_.n_fft), n_freq = static_cast<size_t>(n_freq_);
    power.assign(static_cast<size_t>(n_frames) * n_freq, 0.0f);
    run_on_threads(workers, [&](int w) {
        // The transform and its buffers belong to one worker; workers share only power.
        orvel::RealFft<double> fft(n_fft);
        std::vector<double> frame(n_fft);
        std::vector<std::complex<double>> bins(n_freq);
        // Worker w takes frames w, w + workers and so on. Each frame has its own output row, so no
        // locking is needed, and the result does not depend on the number of workers.
        for (int t = w; t < n_frames; t += workers) {
            const double * src = signal.data() + static_cast<size_t>(t) * static_cast<size_t>(config_.hop_length);
            for (size_t j = 0; j < n_fft; ++j) frame[j] = src[j] * window_[j];
            fft.forward(frame, bins);
            float * dst = power.data() + static_cast<size_t>(t) * n_freq;
            // std::norm of a complex number is its squared magnitude, so this is power, not
            // amplitude.
            for (size_t k = 0; k < n_freq; ++k) dst[k] = static_cast<float>(std::norm(bins[k]));
        }
    });
}

// Goes from signal to log energies in one step for sizes that are not a power of two. mel must
// already hold num_mels * n_frames values; each worker writes only the columns of its own frames.
void MelFrontend::mel_energies_mixed_radix(const std::vector<float> & signal, int n_frames, int workers,
                                           std::vector<float> & mel) const {
    const int n = config_.n_fft;
    const size_t n_freq = static_cast<size_t>(n_freq_), frames = static_cast<size_t>(n_frames);
    std::vector<float> window(window_.begin(), window_.end());
    run_on_threads(workers, [&](int w) {
        // Sizes that mixed_radix_fft_f32 needs including scratch: for n 400, 800 floats in and
        // 1600 out.
        std::vector<float> in(2 * static_cast<size_t>(n)), out(4 * static_cast<size_t>(n));
        std::vector<float> power(n_freq);
        for (int t = w; t < n_frames; t += workers) {
            const float * src = signal.data() + static_cast<size_t>(t) * static_cast<size_t>(config_.hop_length);
            for (int j = 0; j < n; ++j) in[static_cast<size_t>(j)] = src[j] * window[static_cast<size_t>(j)];
            mixed_radix_fft_f32(in.data(), n, cos_table_.data(), sin_table_.data(), n, out.data());
            for (size_t k = 0; k < n_freq; ++k) power[k] = out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1];
            for (int m = 0; m < config_.num_mels; ++m) {
                const float * row = filterbank_.data() + static_cast<size_t>(m) * n_freq;
                // Summed in double over the row's non-zero range and narrowed to float only after
                // the log.
                double e = 0.0;
                for (int k = band_begin_[static_cast<size_t>(m)]; k < band_end_[static_cast<size_t>(m)]; ++k)
                    e += static_cast<double>(row[k]) * static_cast<double>(power[static_cast<size_t>(k)]);
                mel[static_cast<size_t>(m) * frames + static_cast<size_t>(t)] = static_cast<float>(log_double(e));
            }
        }
    });
}

// Log for the energies of the tiled float product. The three log10-based modes go through
// log_double; the natural-log modes stay in float.
float MelFrontend::log_single(float e) const {
    if (norm_ == Norm::sentence_mean || norm_ == Norm::per_utterance || norm_ == Norm::global)
        return static_cast<float>(log_double(e));
    if (config_.log_clamp_min > 0.0f) return std::log(std::max(config_.log_clamp_min, e));
    return std::log(e + 0x1p-24f);
}

// The log scale follows the normalisation mode: decibels for sentence_mean, log10 for
// per_utterance and global, natural log otherwise. Each keeps zero energy finite, by a floor or by
// a small offset.
double MelFrontend::log_double(double e) const {
    switch (norm_) {
    case Norm::sentence_mean: {
        // With the default floor of 1e-10, silence comes out as -100 dB.
        const double floor = config_.log_clamp_min > 0.0f ? config_.log_clamp_min : static_cast<double>(1e-10f);
        return 10.0 * std::log10(std::max(floor, e));
    }
    case Norm::per_utterance:
    case Norm::global: return std::log10(std::max(1e-10, e));
    default:
        // A positive clamp replaces the offset: energies above it pass unchanged, whereas the
        // 2^-24 offset shifts each value slightly.
        if (config_.log_clamp_min > 0.0f) return std::log(std::max(static_cast<double>(config_.log_clamp_min), e));
        return std::log(e + 0x1p-24);
    }
}

// Works in place on rows of n_frames values. keep counts the frames that compute will retain and
// matters only for per_utterance.
void MelFrontend::normalise(std::vector<float> & mel, int n_frames, size_t n_samples, int keep) const {
    const size_t rows = static_cast<size_t>(config_.num_mels), frames = static_cast<size_t>(n_frames);
    switch (norm_) {
    case Norm::sentence_mean: {
        // The floor has to be applied before the row means are taken, as it changes them. With a
        // peak of -10 dB and top_db 80, values below -90 are raised to -90.
        if (config_.top_db > 0.0f) {
            double top = -INFINITY;
            for (float v : mel) top = std::max(top, static_cast<double>(v));
            const double floor = top - config_.top_db;
            for (float & v : mel)
                if (v < floor) v = static_cast<float>(floor);
        }
        for (size_t m = 0; m < rows; ++m) {
            float * row = mel.data() + m * frames;
            double sum = 0.0;
            for (size_t t = 0; t < frames; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(frames);
            for (size_t t = 0; t < frames; ++t) row[t] = static_cast<float>(row[t] - mean);
        }
        return;
    }
    case Norm::per_utterance:
    case Norm::global: {
        double top = config_.global_log_mel_max;
        if (norm_ == Norm::per_utterance) {
            // The peak is searched only in the kept frames, so a frame that is cut off later
            // cannot set the level.
            top = -INFINITY;
            for (size_t m = 0; m < rows; ++m)
                for (size_t t = 0; t < static_cast<size_t>(keep); ++t)
                    top = std::max(top, static_cast<double>(mel[m * frames + t]));
        }
        // Limits the range to 8 decades below top, then shifts and scales. With top 0, a value of
        // 0 becomes 1 and -10 is raised to -8 and becomes -1.
        for (float & v : mel) v = static_cast<float>((std::max(static_cast<double>(v), top - 8.0) + 4.0) * 0.25);
        return;
    }
    case Norm::none: {
        if (pad_ == Pad::none) return;
        // Frames from n_samples / hop_length on are zeroed as padding: 16000 samples at hop 160
        // leave 100 valid frames, so frame 100 of 101 is cleared. Unpadded input has no such
        // frames.
        const size_t valid = n_samples / static_cast<size_t>(config_.hop_length);
        for (size_t m = 0; m < rows; ++m)
            for (size_t t = valid; t < frames; ++t) mel[m * frames + t] = 0.0f;
        return;
    }
    case Norm::per_feature: {
        // With constant padding the last frame stays out of the statistics and is set to zero.
        const size_t stats = pad_ == Pad::constant ? frames - 1 : frames;
        for (size_t m = 0; m < rows; ++m) {
            float * row = mel.data() + m * frames;
            double sum = 0.0;
            for (size_t t = 0; t < stats; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(stats);
            double sq = 0.0;
            for (size_t t = 0; t < stats; ++t) sq += (row[t] - mean) * (row[t] - mean);
            // Divides by stats - 1; frame_counts has ensured at least two frames. The added 1e-5
            // keeps a constant row from dividing by zero.
            const double scale = std::sqrt(sq / static_cast<double>(stats - 1)) + 1e-5;
            for (size_t t = 0; t < stats; ++t) row[t] = static_cast<float>((row[t] - mean) / scale);
            if (stats < frames) row[frames - 1] = 0.0f;
        }
        return;
    }
    }
}

// Sets n_frames, the frames to compute, and kept, the frames to hand out. Every path to log_mel
// goes through here first, since the unsigned arithmetic there relies on these checks.
transcribe_status MelFrontend::frame_counts(size_t n_samples, int frame_limit, int & n_frames, int & kept) const {
    if (geometry_error_) {
        log_msg(TRANSCRIBE_LOG_ERROR, "mel: invalid front-end geometry: %s", geometry_error_);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const size_t n_fft = static_cast<size_t>(config_.n_fft), hop = static_cast<size_t>(config_.hop_length),
                 win = static_cast<size_t>(config_.win_length);
    size_t frames = 0;
    if (pad_ == Pad::none) {
        // Without this check n_samples - win would wrap around. 16000 samples with win 400 and hop
        // 160 give 15600 / 160 + 1 = 98 frames.
        if (n_samples < win) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        frames = (n_samples - win) / hop + 1;
    } else {
        // Centred frames: 16000 samples at hop 160 give 101, or 100 with ceil_frames.
        frames = config_.ceil_frames ? (n_samples + hop - 1) / hop : n_samples / hop + 1;
        if (frames < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        // Reflection reads up to n_fft / 2 samples past the edge sample, which a shorter clip does
        // not have.
        if (pad_ == Pad::reflect && n_samples < n_fft / 2 + 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Keeps num_mels * frames within int.
    if (frames > static_cast<size_t>(INT_MAX) / static_cast<size_t>(config_.num_mels))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    n_frames = static_cast<int>(frames);
    kept = n_frames;
    if (norm_ == Norm::per_utterance || norm_ == Norm::global) {
        // Without a limit these two modes drop the last frame. A limit larger than the computed
        // frames is an error, not a request for padding.
        kept = frame_limit > 0 ? frame_limit : n_frames - 1;
        if (kept < 1 || kept > n_frames) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The unbiased variance of the per-feature statistics needs two frames.
    if (norm_ == Norm::per_feature && (pad_ == Pad::constant ? frames - 1 : frames) < 2)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

// Computes unnormalised log energies for frames first to first + count - 1 into rows of count
// values. n_frames is the count for the whole clip, needed to place the padding and the last tile.
void MelFrontend::log_mel(const float * pcm, size_t n_samples, int n_frames, int first, int count, int workers,
                          std::vector<float> & mel) const {
    const size_t n_fft = static_cast<size_t>(config_.n_fft), hop = static_cast<size_t>(config_.hop_length),
                 win = static_cast<size_t>(config_.win_length);
    // The filterbank product runs over tiles of frames at fixed places of the
    // whole signal, so a frame's energies come out of the same product
    // (hence the same bits) whichever block asked for it.
    const int tile_first = fftw_ ? first / kEnergyTile * kEnergyTile : first;
    // The range is widened to tile borders, capped at the clip's end. If a tile had 64 frames,
    // first 100 and count 50 would compute frames 64..191 with offset 36. The mixed-radix path
    // sums each frame on its own and needs no widening.
    const int tile_end = fftw_ ? std::min(n_frames, (first + count + kEnergyTile - 1) / kEnergyTile * kEnergyTile)
                               : first + count;
    const int offset = first - tile_first;
    first = tile_first;
    const int wanted = count;
    count = tile_end - tile_first;
    workers = std::max(1, std::min(workers, count));
    // The padded, pre-emphasised signal from frame `first` on, long enough for
    // every frame's reads (an odd n_fft reads one sample past the centred
    // padding); each value is what the whole signal holds at that place.
    const size_t lead = pad_ == Pad::none ? 0 : n_fft / 2;
    const size_t tail = pad_ == Pad::none ? n_fft - win : n_fft / 2;
    const size_t whole = std::max(lead + n_samples + tail, static_cast<size_t>(n_frames - 1) * hop + n_fft);
    const size_t from = static_cast<size_t>(first) * hop;
    const size_t length = std::min(whole - from, static_cast<size_t>(count - 1) * hop + n_fft);
    // Builds the slice in double or float, depending on the path. Positions that no branch fills
    // stay zero, which is what constant padding and the unpadded tail need.
    auto fill_signal = [&]<class T>(std::vector<T> & y) {
        y.assign(length, T(0));
        const T coef = static_cast<T>(config_.pre_emphasis);
        const auto body = [&](size_t i) {
            // Pre-emphasis is applied before padding, so reflected positions mirror the filtered
            // values. Sample 0 has no predecessor and passes unchanged.
            return coef != T(0) && i > 0 ? static_cast<T>(pcm[i]) - coef * static_cast<T>(pcm[i - 1])
                                         : static_cast<T>(pcm[i]);
        };
        for (size_t j = 0; j < length; ++j) {
            const size_t at = from + j;  // index in the whole padded signal
            if (at >= lead && at - lead < n_samples)
                y[j] = body(at - lead);
            else if (pad_ == Pad::reflect && at < lead)
                y[j] = body(lead - at);
            else if (pad_ == Pad::reflect && at - lead - n_samples < lead)
                y[j] = body(n_samples - 2 - (at - lead - n_samples));
        }
    };
    const size_t rows = static_cast<size_t>(config_.num_mels);
    mel.assign(rows * static_cast<size_t>(wanted), 0.0f);
    if (fftw_) {
        std::vector<double> signal;
        fill_signal(signal);
        std::vector<float> power, tile(rows * kEnergyTile);
        power_spectra(signal, count, workers, power);
        for (int t0 = 0; t0 < count; t0 += kEnergyTile) {
            const int n = std::min(kEnergyTile, count - t0);
            // Filterbank times transposed power gives num_mels rows of n values. The last tile may
            // be short, so its row stride is n and not kEnergyTile.
            blas::sgemm_abt(config_.num_mels, n, n_freq_, filterbank_.data(),
                            power.data() + static_cast<size_t>(t0) * static_cast<size_t>(n_freq_), tile.data());
            // The tile's frames that were asked for, logged into place.
            const int lo = std::max(t0, offset), hi = std::min(t0 + n, offset + wanted);
            for (size_t m = 0; m < rows; ++m)
                for (int t = lo; t < hi; ++t)
                    mel[m * static_cast<size_t>(wanted) + static_cast<size_t>(t - offset)] =
                        log_single(tile[m * static_cast<size_t>(n) + static_cast<size_t>(t - t0)]);
        }
    } else {
        std::vector<float> signal;
        fill_signal(signal);
        mel_energies_mixed_radix(signal, count, workers, mel);
    }
}

// Whole-clip path. out, n_mels and n_frames_out are written only on success.
transcribe_status MelFrontend::compute(const float * pcm, size_t n_samples, std::vector<float> & out, int & n_mels,
                                       int & n_frames_out, int n_workers, int frame_limit) const {
    if (!pcm) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    int n_frames = 0, kept = 0;
    if (const transcribe_status st = frame_counts(n_samples, frame_limit, n_frames, kept); st != TRANSCRIBE_OK) {
        // frame_counts has already logged a geometry error, so a second message would mislead.
        if (!geometry_error_)
            log_msg(TRANSCRIBE_LOG_ERROR, "mel: audio too short — %zu samples give the front end too few frames",
                    n_samples);
        return st;
    }
    const size_t rows = static_cast<size_t>(config_.num_mels), frames = static_cast<size_t>(n_frames);
    std::vector<float> mel;
    log_mel(pcm, n_samples, n_frames, 0, n_frames, n_workers > 0 ? n_workers : default_n_threads(8), mel);
    normalise(mel, n_frames, n_samples, kept);
    // Closes the gaps between rows in place when frames are dropped. Going upwards is required:
    // each row moves towards the front, so it never overwrites a row still to be moved. With 101
    // frames and 100 kept, row 1 moves from 101 to 100.
    if (kept < n_frames)
        for (size_t m = 1; m < rows; ++m)
            std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(m * frames), kept,
                        mel.begin() + static_cast<std::ptrdiff_t>(m * static_cast<size_t>(kept)));
    mel.resize(rows * static_cast<size_t>(kept));
    out = std::move(mel);
    n_mels = config_.num_mels;
    n_frames_out = kept;
    return TRANSCRIBE_OK;
}

// True for modes that can finish any block alone: none and global need no clip totals, and
// per_feature uses statistics gathered beforehand. The other two depend on values that compute
// takes from the complete clip.
bool MelFrontend::blockwise() const { return norm_ == Norm::per_feature || norm_ == Norm::none || norm_ == Norm::global; }

// Keeps pointers to the front end and the samples without copying them, so both must outlive the
// recording's use.
transcribe_status MelRecording::open(const MelFrontend & fe, const float * pcm, size_t n_samples, int workers) {
    *this = MelRecording{};
    if (!pcm) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    fe_ = &fe;
    pcm_ = pcm;
    n_samples_ = n_samples;
    workers_ = workers > 0 ? workers : default_n_threads(8);
    // Modes that need the complete clip are computed here once, and frames() then only copies from
    // whole_.
    if (!fe.blockwise()) {
        int n_mels = 0;
        return fe.compute(pcm, n_samples, whole_, n_mels, frames_, workers_, 0);
    }
    int n_frames = 0;
    if (const transcribe_status st = fe.frame_counts(n_samples, 0, n_frames, frames_); st != TRANSCRIBE_OK) return st;
    // All computed frames, which for global is one more than the frames_ handed out. log_mel needs
    // this number to give blocks the same tiles and padding as a whole-clip run.
    computed_ = n_frames;
    if (fe.norm_ != MelFrontend::Norm::per_feature) return TRANSCRIBE_OK;
    // The statistics as normalise() takes them: the mean first, then the
    // squared deviations, each summed frame by frame in order.
    const size_t rows = static_cast<size_t>(fe.config_.num_mels);
    stats_ = fe.pad_ == MelFrontend::Pad::constant ? n_frames - 1 : n_frames;
    mean_.assign(rows, 0.0);
    scale_.assign(rows, 0.0);
    std::vector<float> block;
    // The second pass needs the finished means, so the energies are computed twice rather than
    // stored. Until the closing loop scale_ holds the sum of squared deviations.
    for (int pass = 0; pass < 2; ++pass) {
        for (int first = 0; first < stats_; first += kBlock) {
            const int count = std::min(kBlock, stats_ - first);
            fe.log_mel(pcm, n_samples, n_frames, first, count, workers_, block);
            for (size_t m = 0; m < rows; ++m) {
                const float * row = block.data() + m * static_cast<size_t>(count);
                double & acc = pass == 0 ? mean_[m] : scale_[m];
                for (int t = 0; t < count; ++t) acc += pass == 0 ? row[t] : (row[t] - mean_[m]) * (row[t] - mean_[m]);
            }
        }
        for (size_t m = 0; m < rows; ++m) {
            if (pass == 0)
                mean_[m] /= static_cast<double>(stats_);
            else
                scale_[m] = std::sqrt(scale_[m] / static_cast<double>(stats_ - 1)) + 1e-5;
        }
    }
    return TRANSCRIBE_OK;
}

int MelRecording::n_mels() const { return fe_ ? fe_->config_.num_mels : 0; }

// Delivers normalised frames as rows of count values. first + count must stay within frames_. In
// the blockwise modes the energies are recomputed on each call.
void MelRecording::frames(int first, int count, std::vector<float> & out) const {
    const size_t rows = static_cast<size_t>(n_mels()), n = static_cast<size_t>(count);
    if (!whole_.empty()) {
        out.resize(rows * n);
        for (size_t m = 0; m < rows; ++m)
            std::copy_n(whole_.begin() + static_cast<std::ptrdiff_t>(m * static_cast<size_t>(frames_) + first), count,
                        out.begin() + static_cast<std::ptrdiff_t>(m * n));
        return;
    }
    const MelFrontend & fe = *fe_;
    fe.log_mel(pcm_, n_samples_, computed_, first, count, workers_, out);
    using Norm = MelFrontend::Norm;
    // at is the frame's position in the whole clip, so the checks below reach the same decisions
    // as normalise, wherever the block starts.
    const size_t valid = n_samples_ / static_cast<size_t>(fe.config_.hop_length);
    for (size_t m = 0; m < rows; ++m) {
        float * row = out.data() + m * n;
        for (size_t t = 0; t < n; ++t) {
            const size_t at = static_cast<size_t>(first) + t;
            float & v = row[t];
            switch (fe.norm_) {
            case Norm::per_feature:
                v = at < static_cast<size_t>(stats_) ? static_cast<float>((v - mean_[m]) / scale_[m]) : 0.0f;
                break;
            case Norm::none:
                if (fe.pad_ != MelFrontend::Pad::none && at >= valid) v = 0.0f;
                break;
            default:  // global
                v = static_cast<float>(
                    (std::max(static_cast<double>(v), static_cast<double>(fe.config_.global_log_mel_max) - 8.0) + 4.0) *
                    0.25);
                break;
            }
        }
    }
}

// Number of frames compute would deliver without a limit, or 0 when it would fail.
int MelFrontend::frames_for(size_t n_samples) const {
    int n_frames = 0, kept = 0;
    // The geometry is tested first because frame_counts logs an error for it, and a mere query
    // should stay silent.
    if (geometry_error_ || frame_counts(n_samples, 0, n_frames, kept) != TRANSCRIBE_OK) return 0;
    return kept;
}

// Searches for the smallest sample count that yields min_frames. With trimmed set, frames count
// only up to n / hop, as drop_nemo_padding_frame leaves them: at hop 160, 15840 samples give 100
// centred frames but only 99 trimmed ones.
int32_t mel_shortest_input(const MelConfig & config, int min_frames, bool trimmed) {
    const MelFrontend frontend(config);
    const int64_t hop = std::max(config.hop_length, 1);
    return shortest_input([&](int64_t n) {
        const int frames = frontend.frames_for(static_cast<size_t>(n));
        return frames > 0 && std::min<int64_t>(frames, trimmed ? n / hop : frames) >= min_frames;
    });
}

// Cuts mel to the n_samples / hop_length frames backed by audio and returns the new count: 101
// frames from 16000 samples at hop 160 become 100.
int MelFrontend::drop_nemo_padding_frame(std::vector<float> & mel, int n_frames, size_t n_samples) const {
    if (geometry_error_ || n_frames <= 0) return n_frames;
    const size_t rows = static_cast<size_t>(config_.num_mels), frames = static_cast<size_t>(n_frames);
    const size_t valid = n_samples / static_cast<size_t>(config_.hop_length);
    // Leaves mel alone when there is nothing to cut or when it holds fewer values than n_frames
    // implies, which would make the row copies read past its end.
    if (valid >= frames || mel.size() < rows * frames) return n_frames;
    for (size_t m = 1; m < rows; ++m)
        std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(m * frames), valid,
                    mel.begin() + static_cast<std::ptrdiff_t>(m * valid));
    mel.resize(rows * valid);
    return static_cast<int>(valid);
}

}  // namespace transcribe
