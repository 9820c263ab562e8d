// Echo of the far end in a call's microphone track: removed from the signal
// before recognition by an adaptive filter (Canceller), and from the text after
// recognition by dropping microphone phrases that repeat the far end.
//
// All audio is 16 kHz mono float; "near" is the microphone, "far" the
// computer's sound.
#pragma once

#include "common/audio.h"
#include "core/engine.h"
#include "common/fft.h"

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Partitioned-block frequency-domain adaptive filter with a Kalman-type step
// size per bin. The filter spans 13 blocks of 512 samples (416 ms); the
// microphone is delayed by 100 ms inside, so echo from 100 ms before up to
// 316 ms after the far sound is modelled. The delay is taken out again on
// output: output sample i belongs to microphone sample i.
class Canceller {
public:
    static constexpr std::size_t block = 512;
    static constexpr std::size_t partitions = 13;
    static constexpr std::size_t bins = block + 1;
    static constexpr std::size_t delay = audio::samples_of(100);
    // How much of a track clean() hands over per call, and warms up on.
    static constexpr std::size_t chunk = audio::samples_of(30'000);

    using Spectrum = std::array<std::complex<float>, bins>;

    Canceller();

    // Appends both to what is pending and returns the cleaned microphone
    // samples that became available. After k samples of each track in total,
    // max(0, floor(k / 512) * 512 - 1600) samples have come out. Only blocks
    // present in both tracks are processed, so a near side that falls behind
    // only holds output back.
    std::vector<float> process(std::span<const float> near, std::span<const float> far);

    // The whole cleaned microphone track, as long as near. A far track shorter
    // than near counts as silence beyond its end.
    static std::vector<float> clean(std::span<const float> near, std::span<const float> far);

private:
    void run_block(std::span<const float> y, std::span<const float> x, std::vector<float> & out);
    Spectrum spectrum(std::span<const float> samples);
    // Leaves the 1,024 samples in time_.
    void signal(const Spectrum & s);

    std::vector<float> near_;
    std::vector<float> far_;
    std::array<float, block> previous_far_{};
    std::array<Spectrum, partitions> far_spectra_{};
    std::array<Spectrum, partitions> filter_{};
    std::array<std::array<float, bins>, partitions> variance_;
    std::array<float, bins> error_power_{};
    RealFft<float> fft_;
    std::size_t pending_delay_ = delay;
    // Scratch, to keep the block loop free of allocations.
    std::array<float, 2 * block> time_{};
};

namespace echo {

// Lower case, "ё" as "е", only letters and digits.
std::string plain(std::string_view text);

// The microphone words left after dropping every phrase of which more than
// half the words repeat a far-end word said within 600 ms.
std::vector<Word> drop_repeats(std::span<const Word> microphone, std::span<const Word> far);

}  // namespace echo

}  // namespace orvel
