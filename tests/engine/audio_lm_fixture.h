// What the audio-language families' fixtures share: a synthetic file that a
// family's writer fills, loaded through the interface, with a session of two
// threads (get() and state() are the family's own model and session); the
// default run parameters and the tone their runs decode.
#pragma once

#include "model_kit.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "transcribe.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvel::test {

template <class Model, class Session>
struct AudioLmLoaded {
    Model & get() const { return dynamic_cast<Model &>(*model); }
    Session & state() const { return dynamic_cast<Session &>(*session); }

    TempDir dir;
    GgufWriter writer;
    transcribe::ModelPtr model;
    SessionPtr session;
    transcribe_status status = TRANSCRIBE_OK;

  protected:
    // Loads what the writer holds, saved as `name`, and opens the session.
    void open(const char * name, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT, int32_t n_ctx = 0) {
        status = load_model(writer.write(dir / name), model);
        if (status != TRANSCRIBE_OK) return;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        params.precision = precision;
        params.n_ctx = n_ctx;
        transcribe_session * s = nullptr;
        status = transcribe_session_init(model.get(), &params, &s);
        session.reset(s);
    }
};

inline transcribe_run_params default_run_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

// A modulated tone of n samples: the scripted files ignore what the audio says.
inline std::vector<float> modulated_tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.07 * i) * std::cos(0.0013 * i));
    return pcm;
}

}  // namespace orvel::test
