// A synthetic Voxtral file loaded through the interface, with a session, and
// the scripted files the run tests decode.
#pragma once

#include "arch/voxtral/voxtral.h"
#include "audio_lm_fixture.h"
#include "support/temp_dir.h"
#include "support/voxtral_model.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::voxtral {

struct Loaded : AudioLmLoaded<const transcribe::voxtral::VoxtralModel, transcribe::voxtral::VoxtralSession> {
    explicit Loaded(const VoxtralSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT, int32_t n_ctx = 0) {
        write_voxtral(writer, spec);
        open("v.gguf", precision, n_ctx);
    }
};

inline transcribe_run_params run_params() { return default_run_params(); }

// A scripted decoder whose unscripted tokens lead to the end token.
inline VoxtralSpec scripted() {
    VoxtralSpec spec;
    spec.decoder.layers = 1;
    spec.decoder.script(spec.vocab.size());
    spec.decoder.otherwise = spec.vocab.eos;
    return spec;
}

inline std::vector<float> clip(int n) { return modulated_tone(n); }

}  // namespace orvel::test::voxtral
