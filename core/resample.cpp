/*
 * Converts the sample rate by evaluating a windowed sinc around each output position. process()
 * appends its block to the history, emits each output whose whole window has arrived, then drops
 * input that no later output can reach. The position is an integer fraction carried between calls,
 * so blocks must be passed in stream order, with one Resampler for each stream.
 */
#include "core/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace orvel {

namespace {

// floor and ceil of a / b for b > 0
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Rounds up by negating twice: -7 / 2 gives -floor_div(7, 2) = -3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

}  // namespace

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate) {
    if (input_rate == 0 || output_rate == 0) throw std::invalid_argument("sample rate must be above zero");
    // Reducing the fraction keeps the integers small: 44100 to 16000 Hz gives steps of 441 / 160,
    // 48000 to 16000 gives 3 / 1.
    const std::uint32_t g = std::gcd(input_rate, output_rate);
    step_num_ = input_rate / g;
    step_den_ = output_rate / g;
    ratio_ = static_cast<double>(input_rate) / static_cast<double>(output_rate);
    // Going down, the cutoff shrinks with the ratio to hold back aliasing, and the window widens
    // to match: 48000 to 16000 gives about 0.307 and a half-width of 53.
    cutoff_ = input_rate == output_rate ? 1.0 : 0.92 / std::max(ratio_, 1.0);
    half_width_ = static_cast<std::size_t>(std::ceil(16.0 / cutoff_));
    // Half-width zeros in front put the first output on the first input sample.
    history_.assign(half_width_, 0.0f);
    position_ = static_cast<std::int64_t>(half_width_) * step_den_;
}

std::vector<float> Resampler::process(std::span<const float> block) {
    if (step_num_ == step_den_) return {block.begin(), block.end()};
    history_.insert(history_.end(), block.begin(), block.end());

    const auto hw = static_cast<std::int64_t>(half_width_);
    const auto length = static_cast<std::int64_t>(history_.size());
    const double q = static_cast<double>(step_den_);
    const double pi_cutoff = std::numbers::pi * cutoff_;
    const double width = static_cast<double>(hw);

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(
        std::max<std::int64_t>(0, (length - hw) * step_den_ - position_) / step_num_ + 1));
    // The strict comparison keeps `hi` at most length - 1, inside the history.
    while (position_ + hw * step_den_ < length * step_den_) {
        const std::int64_t lo = std::max<std::int64_t>(ceil_div(position_ - hw * step_den_, step_den_), 0);
        const std::int64_t hi = floor_div(position_ + hw * step_den_, step_den_);
        double sum = 0.0;
        for (std::int64_t k = lo; k <= hi; ++k) {
            const double d = static_cast<double>(k * step_den_ - position_) / q;
            const double x = cutoff_ * static_cast<double>(history_[static_cast<std::size_t>(k)]);
            const double arg = pi_cutoff * d;
            // At the centre sin(arg) / arg would be 0 / 0; its limit is 1.
            const double sinc = std::abs(cutoff_ * d) < 1e-9 ? 1.0 : std::sin(arg) / arg;
            // A Hann window, falling to zero at half_width_ samples on either side.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / width);
            sum += window * (x * sinc);
        }
        out.push_back(static_cast<float>(sum));
        position_ += step_num_;
    }

    // Keeps the half-width to the left of the next output. At 3 / 1, a first block of 160 samples
    // makes a history of 213 and 36 outputs, leaves the position at 161 and drops 108, which puts
    // the position back at 53.
    const std::int64_t drop = std::clamp<std::int64_t>(floor_div(position_, step_den_) - hw, 0, length);
    history_.erase(history_.begin(), history_.begin() + drop);
    position_ -= drop * step_den_;
    return out;
}

}  // namespace orvel
