// A synthetic Granite Speech NAR file loaded through the interface, with a
// session, and a clip for its runs.
#pragma once

#include "arch/granite_speech_nar/granite_nar.h"
#include "model_kit.h"
#include "support/granite_nar_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::granite_nar {

struct Loaded {
    explicit Loaded(const Spec & spec = {}, int32_t n_ctx = 0) {
        write(writer, spec);
        status = load_model(writer.write(dir / "g.gguf"), model);
        if (status != TRANSCRIBE_OK) return;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        params.n_ctx = n_ctx;
        transcribe_session * s = nullptr;
        status = transcribe_session_init(model.get(), &params, &s);
        session.reset(s);
    }
    const transcribe::granite_nar::GraniteNarModel & get() const {
        return dynamic_cast<const transcribe::granite_nar::GraniteNarModel &>(*model);
    }
    transcribe::granite_nar::GraniteNarSession & state() const {
        return dynamic_cast<transcribe::granite_nar::GraniteNarSession &>(*session);
    }

    TempDir dir;
    GgufWriter writer;
    transcribe::ModelPtr model;
    SessionPtr session;
    transcribe_status status = TRANSCRIBE_OK;
};

// A tone with a slow swell, n samples at 16 kHz.
inline std::vector<float> clip(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.05 * i) * (1.0 + std::sin(0.0007 * i)));
    return pcm;
}

}  // namespace orvel::test::granite_nar
