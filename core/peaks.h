// Waveform peaks: the loudness of a recording as at most 1,000 bytes, one per
// bar, scaled against its 98th-percentile bar so that a single click does not
// flatten the rest.
#pragma once

#include "common/audio.h"
#include "core/error.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace orvel::media {

inline constexpr std::size_t peak_bars = 1000;

// RMS levels of consecutive 20 ms windows; a last, shorter window is dropped.
class Meter {
public:
    static constexpr unsigned window = audio::samples_of(20);

    void add(float sample) {
        sum_ += sample * sample;
        if (++count_ == window) {
            levels_.push_back(std::sqrt(sum_ / static_cast<float>(window)));
            sum_ = 0.0f;
            count_ = 0;
        }
    }
    const std::vector<float> & levels() const { return levels_; }

private:
    std::vector<float> levels_;
    float sum_ = 0.0f;
    unsigned count_ = 0;
};

// Averages the levels into at most `limit` bars and scales them to 0..255.
std::vector<std::uint8_t> bars(std::span<const float> levels, std::size_t limit);

std::vector<std::uint8_t> peaks_of(std::span<const float> samples);
// Over the mix of a call's two tracks, as long as the shorter one.
std::vector<std::uint8_t> peaks_of(std::span<const float> first, std::span<const float> second);
// Decodes the file as media::decode does, keeping only the levels.
Result<std::vector<std::uint8_t>> peaks(const std::filesystem::path & path);

}  // namespace orvel::media
