// Synthetic ECAPA-TDNN files loaded through the interface, and the language-id
// role driven as its callers drive it: a session from the role table with the
// model and thread count attached.
#pragma once

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/langid.h"
#include "base/loader.h"
#include "model_kit.h"
#include "support/ecapa_model.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvel::test::ecapa {

// A loaded model with the writer whose values the reference reads.
struct Loaded {
    explicit Loaded(const EcapaSpec & spec = {}) {
        write_ecapa(writer, spec);
        status = load_model(writer.write(dir / "lid.gguf"), model);
    }
    const transcribe::ecapa_tdnn::Model & get() const {
        return dynamic_cast<const transcribe::ecapa_tdnn::Model &>(*model);
    }
    const transcribe::LangidOps & ops() const { return *model->ops->langid; }

    TempDir dir;
    GgufWriter writer;
    transcribe::ModelPtr model;
    transcribe_status status = TRANSCRIBE_OK;
};

using LangidSessionPtr = std::unique_ptr<transcribe_langid_session>;

inline LangidSessionPtr new_session(const Loaded & m, int n_threads = 2) {
    LangidSessionPtr s(m.ops().new_session());
    s->model = m.model.get();
    s->n_threads = n_threads;
    return s;
}

// A voiced-sounding clip: two partials with a slow vibrato and some noise.
inline std::vector<float> clip(int n, uint32_t seed = 7) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t state = seed;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = i / 16000.0, noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.4 * std::sin(2 * M_PI * (220 + 30 * std::sin(7 * t)) * t) +
                                                         0.2 * std::sin(2 * M_PI * 1250 * t) + 0.05 * noise);
    }
    return pcm;
}

}  // namespace orvel::test::ecapa
