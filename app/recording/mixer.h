// The two tracks of a call brought to one length: each device delivers at its own pace, so a
// track may run ahead of the other by up to a lag; beyond that the one behind is filled with
// its last sample fading by 1 % per sample, so that a track that stops delivering never holds
// up the file.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace orvel {

class Mixer {
public:
    void add_microphone(std::span<const float> samples);
    void add_computer(std::span<const float> samples);

    // Microphone and computer samples of equal length: everything but the last `lag` samples
    // of the longer track, the shorter one filled up to that.
    std::pair<std::vector<float>, std::vector<float>> take(std::size_t lag);

    // Both tracks empty, both last samples 0.
    void clear();

private:
    std::deque<float> microphone_;
    std::deque<float> computer_;
    float last_microphone_ = 0;
    float last_computer_ = 0;
};

}  // namespace orvel
