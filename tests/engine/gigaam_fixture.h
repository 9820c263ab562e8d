// A synthetic GigaAM file loaded through the interface, with a session on it.
#pragma once

#include "arch/gigaam/run.h"
#include "loaded_model.h"
#include "support/gigaam_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test {

class GigaamLoaded : public LoadedModel<transcribe::gigaam::GigaamModel, transcribe::gigaam::GigaamSession> {
public:
    // The writer lambda holds spec by reference, and tests pass temporaries, so the base class
    // must call it during construction and not keep it for later.
    explicit GigaamLoaded(const gigaam::Spec & spec, int n_threads = 2)
        : LoadedModel([&](const std::filesystem::path & path) { gigaam::write(spec, path); }, n_threads) {}
};

// Smooth, seeded test signals.
inline std::vector<float> tone(int n, float freq = 440.0f, float amp = 0.3f) {
    std::vector<float> s(static_cast<size_t>(n));
    // Time is counted at 16000 samples a second, so the default 440 Hz makes 11 cycles in 400
    // samples.
    for (int i = 0; i < n; ++i)
        s[i] = amp * std::sin(6.2831853f * freq * static_cast<float>(i) / 16000.0f) +
               0.05f * std::sin(static_cast<float>(i) * 0.37f + 0.002f * static_cast<float>(i % 977));
    return s;
}

inline std::vector<float> features(int mels, int frames, unsigned seed = 3) {
    std::vector<float> f(static_cast<size_t>(mels) * frames);
    // Values lie between -2 and 1, and the seed only shifts the phase.
    for (size_t i = 0; i < f.size(); ++i) f[i] = std::sin(static_cast<float>(i * 7 + seed) * 0.61f) * 1.5f - 0.5f;
    return f;
}

}  // namespace orvel::test
