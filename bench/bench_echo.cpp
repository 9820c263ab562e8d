// Real-time factor of cleaning one hour of a call's microphone track on one
// core, against the 29 real FFTs per block that the filter needs at least.
#include "core/echo.h"
#include "common/fft.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    constexpr std::size_t rate = 16000, length = 3600 * rate;
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> far(length), near(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The near track is the far one 480 samples later (30 ms at 16 kHz) at 0.4 of its level,
        // plus weak noise of its own. The first 480 samples carry no echo, and the fixed seed
        // repeats the same input on every run.
        far[i] = dist(rng);
        near[i] = (i >= 480 ? 0.4f * far[i - 480] : 0.0f) + 0.01f * dist(rng);
    }

    auto t0 = std::chrono::steady_clock::now();
    const auto cleaned = orvel::Canceller::clean(near, far);
    const double clean_s = seconds_since(t0);
    const double audio_s = static_cast<double>(length + orvel::Canceller::chunk) / rate;  // with the warm-up

    orvel::RealFft<float> fft(1024);
    std::vector<float> time(1024, 0.5f);
    std::vector<std::complex<float>> bins(513);
    const std::size_t blocks = 20000;
    t0 = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        // 14 forward and inverse pairs plus the single forward below make 2 * 14 + 1 = 29
        // transforms.
        for (int t = 0; t < 14; ++t) {
            fft.forward(time, bins);
            fft.inverse(bins, time);
            // Undoes the gain of 1024 that a pair leaves. Unscaled, 14 pairs would multiply by
            // 2^140, past the range of a float.
            for (float & v : time) v *= 1.0f / 1024;
        }
        fft.forward(time, bins);
    }
    // Mean time per block times the number of 512-sample blocks: 57,600,000 / 512 = 112,500 for
    // the hour, plus the warm-up's share.
    const double fft_s = seconds_since(t0) / blocks * static_cast<double>(length + orvel::Canceller::chunk) / 512;

    std::printf("echo clean, 1 h of 16 kHz audio, one core: %.2f s, real-time factor %.4f\n", clean_s,
                clean_s / (static_cast<double>(length) / rate));
    std::printf("the 29 FFTs per block alone: %.2f s; clean takes %.2fx that (%zu samples out, %.0f s processed)\n",
                fft_s, clean_s / fft_s, cleaned.size(), audio_s);
}
