// A synthetic Canary-Qwen file loaded through the interface, with a session,
// and the scripted files the run tests decode.
#pragma once

#include "arch/canary_qwen/canary_qwen.h"
#include "audio_lm_fixture.h"
#include "support/canary_qwen_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::canary_qwen {

struct Loaded : AudioLmLoaded<transcribe::canary_qwen::CanaryQwenModel, transcribe::canary_qwen::CanaryQwenSession> {
    explicit Loaded(const CanaryQwenSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT,
                    int32_t n_ctx = 0) {
        write_canary_qwen(writer, spec);
        open("c.gguf", precision, n_ctx);
    }
};

inline transcribe_run_params run_params() { return default_run_params(); }

inline std::vector<float> clip(int n) { return modulated_tone(n); }

}  // namespace orvel::test::canary_qwen
