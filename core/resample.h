// Streaming sample-rate conversion of mono float audio with a windowed-sinc
// interpolator. A stream cut into blocks of any sizes gives exactly the samples
// of the whole stream at once; the last half-width of input stays in the
// history until more arrives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvel {

class Resampler {
public:
    // Both rates in hertz, above zero.
    Resampler(std::uint32_t input_rate, std::uint32_t output_rate);

    // The output samples the block completes, about block.size() / ratio of them.
    std::vector<float> process(std::span<const float> block);

    double ratio() const { return ratio_; }
    double cutoff() const { return cutoff_; }
    std::size_t half_width() const { return half_width_; }

private:
    std::vector<float> history_;
    double ratio_;
    double cutoff_;
    std::size_t half_width_;
    // The next output's position in the history is position_ / step_den_ input
    // samples; each output advances it by step_num_. Held as an exact fraction so
    // that the block boundaries never change a single rounding.
    std::int64_t position_;
    std::int64_t step_num_;
    std::int64_t step_den_;
};

}  // namespace orvel
