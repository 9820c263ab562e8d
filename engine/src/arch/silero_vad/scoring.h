// Scoring with a Silero model: the session that carries a stream's context
// and LSTM state, and the steps of one block of frames.
#pragma once

#include "arch/silero_vad/silero_vad.h"
#include "base/internal.h"
#include "base/session.h"

#include <cstdint>
#include <vector>

namespace transcribe::silero_vad {

// Per-frame values kept while tensor dumping is on, written by the next reset.
struct DumpTrace {
    std::vector<float> stft_mag;
    std::vector<float> enc_out[4];
    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> probs;
    int64_t frames = 0;
};

class Session : public transcribe_vad_session {
public:
    void on_scratch_released() override;

    std::vector<float> hidden;
    std::vector<float> cell;
    std::vector<float> context;
    std::vector<float> padded;
    std::vector<float> windows;
    std::vector<float> gate_in;
    std::vector<float> gates;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * in_windows = nullptr;
    ggml_tensor * stft_mag = nullptr;
    ggml_tensor * enc_out[4] = {};
    ggml_tensor * gates_out = nullptr;
    int32_t graph_batch = 0;  // frames the graph was built for; 0: none
    DumpTrace trace;
};

// Cuts n frames into the STFT windows of each, carrying the context along.
void build_windows(Session & s, const HParams & hp, const float * pcm, int64_t n, float * windows);
// The encoder over a block padded to G frames: the gate inputs of the n real ones.
transcribe_status encode_block(Session & s, const Model & m, const float * windows, int G, int64_t n, float * gate_in);
// The LSTM and the head, frame after frame, on the host.
void decode_block(Session & s, const Model & m, const float * gate_in, int64_t n, float * probs);

}  // namespace transcribe::silero_vad
