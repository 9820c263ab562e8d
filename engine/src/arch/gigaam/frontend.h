// GigaAM's own log-mel features: power spectra of uncentred frames through
// the window and the filterbank stored in the model file, natural log with a
// fixed clamp. Output is mel-major: value (m, t) at m * frames + t.
#pragma once

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/tensors.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

// X[k] = sum_j x[j] e^(-2 pi i j k / n), k < n, as interleaved (re, im) pairs:
// halving while the length is even, the odd rest summed directly in double.
// The twiddles are tabled once per length, so every frame does arithmetic
// only.
class MixedRadixFft {
public:
    explicit MixedRadixFft(int n = 1);

    // in holds n values and needs room for 2n (the tail is scratch); out
    // needs room for 4n complex values (n results, then scratch).
    void transform(float * in, float * out) const;
    int size() const { return n_; }

private:
    void run(float * in, int n, size_t level, float * out) const;

    int n_ = 1;
    std::vector<std::vector<float>> twiddles_;  // per halving: (re, im) for k < n/2
    std::vector<double> odd_cos_, odd_sin_;     // the odd rest's m x m terms
};

class GigaamMelFrontend {
public:
    // The sizes from the hyper-parameters, the window and filterbank from
    // their (already loaded) tensors.
    void init(const GigaamHParams & hp, const GigaamWeights & w);
    // The same from host tables; window and filterbank must match the sizes.
    void init(int32_t n_fft, int32_t win_length, int32_t hop_length, int32_t num_mels, std::vector<float> window,
              std::vector<float> filterbank);

    // TRANSCRIBE_OK, or TRANSCRIBE_ERR_INVALID_ARGUMENT for NULL samples or fewer than one window of them (outputs
    // untouched). n_threads < 1 means the default.
    transcribe_status compute(const float * samples, size_t n, std::vector<float> & features, int & n_frames,
                              int n_threads) const;

    int32_t n_bins() const { return n_bins_; }
    int32_t n_mels() const { return n_mels_; }

private:
    int32_t n_bins_ = 0;
    int32_t n_mels_ = 0;
    int32_t n_fft_ = 0;
    int32_t win_length_ = 0;
    int32_t hop_length_ = 0;
    MixedRadixFft fft_;
    std::vector<float> window_;
    std::vector<float> filterbank_;  // n_mels rows of n_bins
};

}  // namespace transcribe::gigaam
