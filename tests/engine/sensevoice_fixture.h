// A synthetic SenseVoice file loaded through the interface, with a session.
#pragma once

#include "arch/sensevoice/run.h"
#include "arch/sensevoice/sensevoice.h"
#include "model_kit.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace orvel::test::sensevoice {

// status keeps the first failure: if the load fails, no session is opened, so tests have to check
// it before calling get or state. The session is declared after the model and is therefore
// destroyed before it.
struct Loaded {
    explicit Loaded(const SenseVoiceSpec & spec = {}) {
        write_sensevoice(writer, spec);
        status = load_model(writer.write(dir / "sv.gguf"), model);
        if (status == TRANSCRIBE_OK) status = open_session(model.get(), session);
    }
    const transcribe::sensevoice::SenseVoiceModel & get() const {
        return dynamic_cast<const transcribe::sensevoice::SenseVoiceModel &>(*model);
    }
    // Const applies to the pointer, not to what it points at, so tests can change the session
    // through a const Loaded.
    transcribe::sensevoice::SenseVoiceSession & state() const {
        return dynamic_cast<transcribe::sensevoice::SenseVoiceSession &>(*session);
    }

    TempDir dir;
    GgufWriter writer;
    transcribe::ModelPtr model;
    SessionPtr session;
    transcribe_status status = TRANSCRIBE_OK;
};

inline transcribe_run_params run_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

// Speech-level audio: a gliding tone with overtones and a little noise.
inline std::vector<float> clip(int n, uint32_t seed = 3) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t state = seed;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // The frequency runs from 120 to 240 Hz, but it is multiplied by the growing t, so the
        // pitch heard swings wider as the clip goes on. The seed shifts the glide as well as the
        // noise.
        const double t = i / 16000.0, f = 180.0 + 60.0 * std::sin(3.0 * t + seed);
        const double noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
        pcm[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * f * t) + 0.15 * std::sin(2 * M_PI * 3 * f * t) + 0.02 * noise);
    }
    return pcm;
}

}  // namespace orvel::test::sensevoice
