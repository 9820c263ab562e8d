// GigaAM runs: features, the encoder in one pass or in
// overlapping windows for long audio, host decoding, and the result with
// 40 ms per encoder frame.
#pragma once

#include "arch/gigaam/gigaam.h"
#include "base/internal.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace transcribe::gigaam {

// Window boundaries in encoder frames (0 = b_0 < ... < b_k = N); empty when
// one pass covers the audio. g is the largest stage downsampling factor.
std::vector<int> plan_windows(int n_frames, int g);

// Whether a computing back end of this kind gets a spinning host thread.
bool keep_warm_wanted(int32_t backend_kind);

// Spins one host core until destroyed, so the host does not idle down while
// a GPU graph computes.
class HostKeepWarm {
public:
    HostKeepWarm();
    ~HostKeepWarm();
    HostKeepWarm(const HostKeepWarm &) = delete;
    HostKeepWarm & operator=(const HostKeepWarm &) = delete;

private:
    std::atomic<uint8_t> stop_{0};
    std::thread thread_;
};

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

// One encoder pass over T_mel frames of mel-major features: rows of d_model
// values into `out`. Exposed for the tests of the graph.
transcribe_status encode_mel_slice(GigaamSession & session, const GigaamModel & model, const float * features,
                                   int n_mel, int language_slot, bool dump, std::vector<float> & out, int & n_enc,
                                   int & d_model);

}  // namespace transcribe::gigaam
