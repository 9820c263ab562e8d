// A synthetic Granite Speech file loaded through the interface, with a
// session, and graphs of the family computed on that session's scheduler.
#pragma once

#include "arch/granite_speech/granite_speech.h"
#include "audio_lm_fixture.h"
#include "support/granite_speech_model.h"
#include "support/temp_dir.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::granite_speech {

struct Loaded : AudioLmLoaded<const transcribe::granite::GraniteModel, transcribe::granite::GraniteSession> {
    explicit Loaded(const Spec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT) {
        write(writer, spec);
        open("g.gguf", precision);
    }
};

// Allocates a graph on the session's scheduler (its inputs are set next).
inline void allocate(const Loaded & m, ggml_cgraph * graph) {
    ASSERT_NE(graph, nullptr);
    transcribe::granite::GraniteSession & s = m.state();
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> backends = m.get().plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    }
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
}

inline void set(ggml_tensor * t, const std::vector<float> & values) {
    ASSERT_EQ(values.size(), static_cast<size_t>(ggml_nelements(t))) << t->name;
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

inline std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// Values of a smooth pattern in [-1, 1].
inline std::vector<float> pattern(size_t n, double step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(step * static_cast<double>(i) + 0.4));
    return v;
}

}  // namespace orvel::test::granite_speech

namespace orvel::test::granite_speech {

// A scripted decoder over a vocabulary of 512 pieces (4 heads of 128): the
// end of the assistant's role marker leads into the chain a test sets; every
// other token ends the output.
inline Spec scripted() {
    Spec spec;
    spec.tokens = vocab(true, 512);
    spec.decoder.layers = 2;
    spec.decoder.script(spec.tokens.size());
    spec.decoder.heads = 4;
    spec.decoder.kv_heads = 2;
    spec.decoder.head_dim = 128;
    spec.decoder.otherwise = spec.tokens.eos;
    spec.word_timestamps = spec.transcript_prefix = spec.speaker_diarization = true;
    return spec;
}

inline int32_t prompt_end(const Spec & spec) { return spec.tokens.id("<|end_of_role|>"); }

}  // namespace orvel::test::granite_speech
