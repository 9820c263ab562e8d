/*
 * Queues the two tracks and cuts equal lengths from their fronts; what is left over waits for the
 * next take.
 */
#include "app/recording/mixer.h"

#include <algorithm>

namespace orvel {

namespace {

void add(std::deque<float> & track, float & last, std::span<const float> samples) {
    // Keeps the last sample as it is, and avoids calling back() on an empty track.
    if (samples.empty()) return;
    track.insert(track.end(), samples.begin(), samples.end());
    last = track.back();
}

// From a last sample of 0.5 it appends 0.495, then 0.49005. The faded value is kept, so a later
// fill continues the fade.
void fill(std::deque<float> & track, float & last, std::size_t target) {
    while (track.size() < target) {
        last *= 0.99f;
        track.push_back(last);
    }
}

std::vector<float> front(std::deque<float> & track, std::size_t n) {
    std::vector<float> out(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(n));
    track.erase(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace

void Mixer::add_microphone(std::span<const float> samples) { add(microphone_, last_microphone_, samples); }

void Mixer::add_computer(std::span<const float> samples) { add(computer_, last_computer_, samples); }

std::pair<std::vector<float>, std::vector<float>> Mixer::take(std::size_t lag) {
    const std::size_t longest = std::max(microphone_.size(), computer_.size());
    // With 10000 and 2000 samples and a lag of 4800 the target is 5200: the shorter track gains
    // 3200, both give 5200, and 4800 remain. The comparison prevents unsigned wrap-around.
    const std::size_t target = longest > lag ? longest - lag : 0;
    fill(microphone_, last_microphone_, target);
    fill(computer_, last_computer_, target);
    const std::size_t n = std::min(microphone_.size(), computer_.size());
    return {front(microphone_, n), front(computer_, n)};
}

void Mixer::clear() {
    microphone_.clear();
    computer_.clear();
    last_microphone_ = last_computer_ = 0;
}

}  // namespace orvel
