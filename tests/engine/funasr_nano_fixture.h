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

inline transcribe_run_params run_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

// A modulated tone: the scripted files ignore what the audio says.
inline std::vector<float> clip(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.07 * i) * std::cos(0.0013 * i));
    return pcm;
}

}  // namespace orvel::test::funasr_nano
