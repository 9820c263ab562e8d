// Kaldi-compatible log mel filter bank with low-frame-rate stacking and
// optional CMVN, the input of the SAN-M encoders: mono float PCM in, stacked
// frames out, frame-major (out_dim values per output frame).
//
// Per analysis frame (frame_length samples every frame_shift, edges not
// padded, no dither): the DC offset removed, pre-emphasis 0.97, a symmetric
// Hamming window, a power spectrum over the next power of two, mel triangles
// from 20 Hz to half the sample rate laid out on the mel scale as Kaldi lays
// them, and the natural log floored at 2^-23. Output frame t stacks the lfr_m
// analysis frames from t * lfr_n - (lfr_m - 1) / 2 (clamped to the first and
// last frame), then each value d becomes (v + cmvn_shift[d]) * cmvn_scale[d].
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace transcribe {

struct KaldiFbankParams {
    int32_t num_mels = 0;           // mel bands per analysis frame
    int32_t sample_rate = 0;        // Hz
    int32_t frame_length = 0;       // samples, also the window length
    int32_t frame_shift = 0;        // samples
    int32_t lfr_m = 0;              // analysis frames stacked into one output frame
    int32_t lfr_n = 0;              // output frame stride, in analysis frames
    int32_t out_dim = 0;            // num_mels x lfr_m
    bool upscale_samples = false;   // samples x 32768 first
    bool apply_cmvn = false;        // with both vectors empty there is nothing to apply
    std::vector<float> cmvn_shift;  // out_dim values, added first
    std::vector<float> cmvn_scale;  // out_dim factors
};

class KaldiFbankFrontend {
public:
    // Builds the tables for usable settings: TRANSCRIBE_OK with out replaced, or TRANSCRIBE_ERR_GGUF with the reason
    // logged under log_name (a geometry that is not positive or has no band above 20 Hz, an out_dim other than num_mels
    // x lfr_m, CMVN vectors of another size than out_dim) and out untouched.
    static transcribe_status create(KaldiFbankParams params, const char * log_name,
                                    std::unique_ptr<KaldiFbankFrontend> & out);

    // The stacked features of n samples into out (assigned out_dim x result
    // values); the number of output frames. Fewer samples than one frame, or
    // none at all, give 0 and an empty vector. Safe on several threads at once.
    int compute(const float * samples, size_t n, std::vector<float> & out) const;

    const KaldiFbankParams & params() const { return params_; }
    int fft_size() const { return fft_size_; }
    // num_mels rows of fft_size / 2 + 1 weights.
    const std::vector<float> & filterbank() const { return filterbank_; }

private:
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    KaldiFbankParams params_;
    int fft_size_ = 1;
    std::vector<float> filterbank_;
    std::vector<float> window_;
};

}  // namespace transcribe
