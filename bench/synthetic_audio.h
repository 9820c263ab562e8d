// A reproducible speech-like test signal for the front-end benchmarks: a
// slowly repeating tone with a little noise, 16 kHz mono.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvel::bench {

inline std::vector<float> synthetic_audio(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    uint32_t state = 1;
    for (size_t i = 0; i < pcm.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        pcm[i] = static_cast<float>(0.3 * std::sin(0.17 * static_cast<double>(i % 100000)) +
                                    0.05 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5));
    }
    return pcm;
}

}  // namespace orvel::bench
