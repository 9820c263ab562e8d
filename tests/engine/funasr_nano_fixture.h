// A synthetic FunASR-Nano file loaded through the interface, with a session,
// and the helpers its graph and run tests share.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_lm_fixture.h"
#include "support/funasr_nano_model.h"
#include "support/temp_dir.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::funasr_nano {

struct Loaded : AudioLmLoaded<const transcribe::funasr_nano::FunAsrNanoModel,
                              transcribe::funasr_nano::FunAsrNanoSession> {
    explicit Loaded(const FunAsrNanoSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT,
                    int32_t n_ctx = 0) {
        write_funasr_nano(writer, spec);
        open("f.gguf", precision, n_ctx);
    }
};

inline transcribe_run_params run_params() { return default_run_params(); }

inline std::vector<float> clip(int n) { return modulated_tone(n); }

}  // namespace orvel::test::funasr_nano
