// Configurable log-mel front end: mono float PCM in, a mel-major spectrogram
// (num_mels rows of frames, element (m, t) at m * frames + t) out, with the
// NeMo, Whisper, decibel and raw-log conventions of the model families.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

struct MelConfig {
    int32_t sample_rate = 16000;  // places the filterbank bins only
    int32_t num_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;  // <= n_fft
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;  // exactly 0 switches it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";       // "reflect", "constant", "none"; others reflect
    std::string window = "hann_symmetric";  // "hann_periodic", "hamming_periodic"; others symmetric Hann
    std::string normalize = "per_feature";  // "per_utterance", "global", "sentence_mean", "none"; others per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;  // num_mels rows of n_fft/2+1 weights; empty = computed
    float log_clamp_min = 0.0f;         // <= 0: not set
    float top_db = 0.0f;                // <= 0: no dynamic-range clamp
    std::vector<float> window_values;   // up to win_length values; empty = computed
    bool ceil_frames = false;           // centred modes: ceil(n / hop) frames instead of n / hop + 1
};

class MelFrontend {
public:
    // Builds the window and filterbank once; throws only on allocation failure.
    // An unusable configuration is kept and refused by compute.
    explicit MelFrontend(const MelConfig & config);

    // Features of n_samples samples into out (resized), with the mel and frame counts. n_workers <= 0 means the
    // default; frame_limit (<= 0: all frames but the last) applies to "per_utterance" and "global" only. Returns
    // TRANSCRIBE_OK, or TRANSCRIBE_ERR_INVALID_ARGUMENT for bad geometry or input, leaving out and the counts
    // untouched.
    transcribe_status compute(const float * pcm, size_t n_samples, std::vector<float> & out, int & n_mels,
                              int & n_frames, int n_workers, int frame_limit) const;

    // The frames compute gives for n_samples (frame_limit 0), or 0 when it refuses them.
    int frames_for(size_t n_samples) const;

    // Trims centred features to n_samples / hop_length frames; returns the new count.
    int drop_nemo_padding_frame(std::vector<float> & mel, int n_frames, size_t n_samples) const;

private:
    friend class MelRecording;
    static constexpr int kEnergyTile = 256;  // frames per filterbank product
    enum class Pad { reflect, constant, none };
    enum class Window { hann_symmetric, hann_periodic, hamming_periodic };
    enum class Norm { per_feature, per_utterance, global, sentence_mean, none };

    const char * check_geometry() const;
    void build_window();
    void build_filterbank();
    void power_spectra(const std::vector<double> & signal, int n_frames, int workers, std::vector<float> & power) const;
    void mel_energies_mixed_radix(const std::vector<float> & signal, int n_frames, int workers,
                                  std::vector<float> & mel) const;
    float log_single(float energy) const;
    double log_double(double energy) const;
    void normalise(std::vector<float> & mel, int n_frames, size_t n_samples, int keep) const;
    // compute's checks: the frames of the whole signal and the frames kept.
    transcribe_status frame_counts(size_t n_samples, int frame_limit, int & n_frames, int & kept) const;
    // Frames [first, first + count) of the n_frames of the whole signal,
    // before normalisation, mel-major; each value as the whole gives it.
    void log_mel(const float * pcm, size_t n_samples, int n_frames, int first, int count, int workers,
                 std::vector<float> & mel) const;
    // The normalisations whose statistics MelRecording gathers block by block.
    bool blockwise() const;

    MelConfig config_;
    int32_t n_freq_ = 0;
    std::vector<double> window_;
    std::vector<float> filterbank_;
    std::vector<int32_t> band_begin_;
    std::vector<int32_t> band_end_;
    std::vector<float> cos_table_;
    std::vector<float> sin_table_;
    Pad pad_ = Pad::reflect;
    Window window_kind_ = Window::hann_symmetric;
    Norm norm_ = Norm::per_feature;
    const char * geometry_error_ = nullptr;
    bool fftw_ = false;  // power-of-two sizes: FFTW, others the mixed-radix transform
};

// A recording's features a block of frames at a time: frames [first, first +
// count) exactly as compute() over the whole recording gives them (frame
// limit 0), with memory bounded by the block instead of the recording. The
// per-feature statistics come from two passes over the recording, a block at
// a time, in open(); the "per_utterance" and "sentence_mean" conventions are
// computed whole there instead. The samples must outlive the recording.
// The fewest samples from which the front end of `config` gives at least
// `min_frames` frames (and, with `trimmed`, as many whole hops).
int32_t mel_shortest_input(const MelConfig & config, int min_frames = 1, bool trimmed = false);

class MelRecording {
public:
    // compute's statuses; on success the frame count is known.
    transcribe_status open(const MelFrontend & frontend, const float * pcm, size_t n_samples, int n_workers);
    int n_frames() const { return frames_; }
    int n_mels() const;
    // Mel-major: n_mels rows of count frames; first + count <= n_frames().
    void frames(int first, int count, std::vector<float> & out) const;

private:
    static constexpr int kBlock = 2048;  // frames per step of the statistics passes
    const MelFrontend * fe_ = nullptr;
    const float * pcm_ = nullptr;
    size_t n_samples_ = 0;
    int workers_ = 1;
    int frames_ = 0;    // handed out
    int computed_ = 0;  // of the whole signal, before the frame limit
    int stats_ = 0;     // frames the per-feature statistics cover
    std::vector<double> mean_, scale_;
    std::vector<float> whole_;  // the conventions computed whole
};

// Recursive decimation-in-time FFT of n real floats with twiddle tables of
// table_len entries (table_len a multiple of n). in needs room for 2n floats
// (the tail is scratch), out for 4n: n complex results, then scratch.
void mixed_radix_fft_f32(float * in, int n, const float * cos_table, const float * sin_table, int table_len,
                         float * out);

}  // namespace transcribe
