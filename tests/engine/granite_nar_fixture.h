// A synthetic Granite Speech NAR file loaded through the interface, with a
// session, and a clip for its runs.
#pragma once

#include "arch/granite_speech_nar/granite_nar.h"
#include "audio_lm_fixture.h"
#include "support/granite_nar_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::granite_nar {

struct Loaded : AudioLmLoaded<const transcribe::granite_nar::GraniteNarModel,
                              transcribe::granite_nar::GraniteNarSession> {
    explicit Loaded(const Spec & spec = {}, int32_t n_ctx = 0) {
        write(writer, spec);
        open("g.gguf", TRANSCRIBE_PRECISION_DEFAULT, n_ctx);
    }
};

// A tone with a slow swell, n samples at 16 kHz.
inline std::vector<float> clip(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.05 * i) * (1.0 + std::sin(0.0007 * i)));
    return pcm;
}

}  // namespace orvel::test::granite_nar
