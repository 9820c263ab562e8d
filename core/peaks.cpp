/*
 * Reduces audio to a short row of bytes for drawing a waveform. Samples from memory or from a
 * decoding stream pass through a Meter, and bars() averages its levels into bars and scales them
 * against a loud reference bar. Audio shorter than one meter window yields no levels and so an
 * empty result.
 */
#include "core/peaks.h"

#include "core/media.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvel::media {

namespace {

// IEEE total order, so that the sort is well defined whatever the levels hold.
std::int32_t total_order_key(float v) {
    // For a negative value the shift yields 0x7fffffff, which flips all bits but the sign, so that
    // larger magnitudes sort lower: -2.0f becomes 0xbfffffff, below -1.0f at 0xc07fffff.
    const auto bits = std::bit_cast<std::int32_t>(v);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::uint8_t to_byte(float bar, float reference) {
    // The exponent lifts quiet bars: one at half the reference gives 255 * 0.5^0.6, about 168,
    // instead of 127.
    const float scaled = 255.0f * std::pow(std::fmin(bar / reference, 1.0f), 0.6f);
    // Written as a negation so that NaN also ends here; converting it to an integer would be
    // undefined.
    if (!(scaled > 0.0f)) return 0;
    return static_cast<std::uint8_t>(std::min(scaled, 255.0f));
}

}  // namespace

std::vector<std::uint8_t> bars(std::span<const float> levels, std::size_t limit) {
    const std::size_t n = levels.size();
    const std::size_t m = std::min(n, limit);
    if (m == 0) return {};

    std::vector<float> means(m);
    for (std::size_t i = 0; i < m; ++i) {
        // Since m <= n, no range is empty and the division below is by at least one. Five levels
        // in two bars split into 0..2 and 2..5.
        const std::size_t from = n * i / m, to = n * (i + 1) / m;
        float sum = 0.0f;
        for (std::size_t j = from; j < to; ++j) sum += levels[j];
        means[i] = sum / static_cast<float>(to - from);
    }

    std::vector<float> sorted = means;
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    // The index stays below m: 980 for 1000 bars, 0 for one. The floor keeps silence from dividing
    // by zero.
    const float reference = std::fmax(sorted[m * 98 / 100], 0.0001f);

    std::vector<std::uint8_t> out(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = to_byte(means[i], reference);
    return out;
}

std::vector<std::uint8_t> peaks_of(std::span<const float> samples) {
    Meter meter;
    for (const float s : samples) meter.add(s);
    return bars(meter.levels(), peak_bars);
}

std::vector<std::uint8_t> peaks_of(std::span<const float> first, std::span<const float> second) {
    Meter meter;
    const std::size_t n = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < n; ++i) meter.add((first[i] + second[i]) * 0.5f);
    return bars(meter.levels(), peak_bars);
}

Result<std::vector<std::uint8_t>> peaks(const std::filesystem::path & path) {
    Meter meter;
    // The meter outlives the blocks, so a window may begin in one and end in the next.
    auto done = stream_pcm(path, 0, 1, [&](std::span<const unsigned char> pairs) {
        for (std::size_t i = 0; i < pairs.size(); i += 2) meter.add(to_float(sample_at(&pairs[i])));
    });
    if (!done) return failure(done);
    return bars(meter.levels(), peak_bars);
}

}  // namespace orvel::media
