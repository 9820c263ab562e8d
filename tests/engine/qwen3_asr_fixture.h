// A synthetic Qwen3-ASR file loaded through the interface, with a session,
// and the scripted files the run tests decode.
#pragma once

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_lm_fixture.h"
#include "support/qwen3_asr_model.h"
#include "support/temp_dir.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvel::test::qwen3_asr {

struct Loaded : AudioLmLoaded<const transcribe::qwen3_asr::QwenAsrModel, transcribe::qwen3_asr::QwenAsrSession> {
    explicit Loaded(const Qwen3AsrSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT,
                    int32_t n_ctx = 0) {
        write_qwen3_asr(writer, spec);
        open("q.gguf", precision, n_ctx);
    }
};

// Allocates a graph on the session's scheduler (its inputs are set next).
inline void compute(transcribe::qwen3_asr::QwenAsrSession & s, ggml_cgraph * graph) {
    ASSERT_NE(graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
}

inline std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

inline transcribe_run_params run_params() { return default_run_params(); }

// A scripted decoder: the assistant's newline (the last prompt token without
// a language hint) and "<asr_text>" (the last with one) lead into the chains
// the test sets.
inline Qwen3AsrSpec scripted() {
    Qwen3AsrSpec spec;
    spec.decoder.layers = 2;
    spec.decoder.script(spec.vocab.size());
    spec.decoder.otherwise = spec.vocab.eos;
    return spec;
}

inline std::vector<float> clip(int n) { return modulated_tone(n); }

}  // namespace orvel::test::qwen3_asr
