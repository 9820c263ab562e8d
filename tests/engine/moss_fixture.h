// A synthetic MOSS file loaded through the interface, with a session.
#pragma once

#include "arch/moss/moss.h"
#include "audio_lm_fixture.h"
#include "support/moss_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvel::test::moss {

struct Loaded : AudioLmLoaded<const transcribe::moss::MossModel, transcribe::moss::MossSession> {
    explicit Loaded(const MossSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT) {
        write_moss(writer, spec);
        open("m.gguf", precision);
    }
};

// A scripted decoder whose unscripted tokens lead to the end token, with
// 1-s encoder chunks of ten audio tokens each.
inline MossSpec scripted() {
    MossSpec spec;
    spec.n_samples = 12800;
    spec.enc_heads = 1;  // the width is the vocabulary size
    spec.decoder.script(spec.vocab.size());
    spec.decoder.otherwise = spec.vocab.eos;
    return spec;
}

// The last prompt token: the assistant line's feed.
inline int32_t prompt_end(const MossSpec & spec) { return spec.vocab.id("\n"); }

// Prompts of a chosen length: markers far apart, 1,280 samples a token.
inline MossSpec far_markers(MossSpec spec) {
    spec.marker_every = 100000;
    return spec;
}

struct Prompted {
    explicit Prompted(const MossSpec & spec) : m(far_markers(spec)) {}
    int samples_for(int32_t prompt) const {
        const int32_t fixed = static_cast<int32_t>(m.get().hparams.prefix.size() + m.get().hparams.suffix.size());
        return (prompt - fixed) * 1280;
    }
    Loaded m;
};

inline std::vector<float> clip(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.05 * i));
    return pcm;
}

}  // namespace orvel::test::moss
