// Real-time factor of the resampler on one core at the two conversions the
// recorder runs, against a bare loop of the same multiply-adds without the
// sine and cosine of the window (the part of the cost that is the formula's).
#include "core/resample.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void measure(unsigned in, unsigned out) {
    constexpr double audio_s = 120.0;
    std::mt19937 rng(in);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> block(in / 100);  // 10 ms device blocks
    for (float & v : block) v = dist(rng);

    orvel::Resampler r(in, out);
    std::size_t produced = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < static_cast<int>(audio_s * 100); ++i) produced += r.process(block).size();
    const double s = seconds_since(t0);

    const std::size_t taps = 2 * r.half_width() + 1;
    volatile double sink = 0;
    const auto t1 = std::chrono::steady_clock::now();
    for (std::size_t o = 0; o < produced; ++o) {
        double sum = 0;
        for (std::size_t k = 0; k < taps; ++k) sum += 0.5 * block[(o + k) % block.size()];
        sink = sink + sum;
    }
    const double bare = seconds_since(t1);

    std::printf("resample %u -> %u Hz: %zu taps, real-time factor %.4f per core, %.1fx a bare multiply-add loop\n",
                in, out, taps, s / audio_s, s / bare);
}

}  // namespace

int main() {
    measure(48000, 16000);
    measure(44100, 48000);
}
