// A plain double-precision Silero voice-activity network, written from the
// model's definition (strided convolutions, an LSTM cell), for the family's tests.
#pragma once

#include "support/gguf_writer.h"
#include "support/silero_model.h"

#include <vector>

namespace orvel::test {

class SileroReference {
public:
    // The weights the writer made for the description's tensors.
    SileroReference(const SileroSpec & spec, const GgufWriter & writer);

    // The speech probability of each frame, carrying context and state along.
    std::vector<double> score(const std::vector<float> & pcm, size_t frames);
    void reset();

private:
    SileroSpec s_;
    std::vector<float> basis_, conv_w_[4], conv_b_[4], w_ih_, w_hh_, b_ih_, b_hh_, head_w_;
    float head_b_ = 0.0f;
    std::vector<double> h_, c_, context_;
};

// Frames of test audio: noise, a tone, silence and a chirp in turn.
std::vector<float> mixed_audio(size_t samples, unsigned seed = 3);

}  // namespace orvel::test
