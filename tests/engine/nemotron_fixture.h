// Loading synthetic Nemotron-3 diariser files in the family's tests.
#pragma once

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "model_kit.h"
#include "support/gguf_writer.h"
#include "support/nemotron_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::test {

inline const transcribe::nemotron3_diar::Nemotron3DiarModel & nemotron(const ModelHolder & m) {
    return dynamic_cast<const transcribe::nemotron3_diar::Nemotron3DiarModel &>(*m);
}

// A loaded synthetic model with its writer (whose values the references read).
struct LoadedNemotron {
    explicit LoadedNemotron(const NemotronSpec & spec = {}) {
        write_nemotron(writer, spec);
        const auto path = writer.write(dir / "nemotron.gguf");
        EXPECT_EQ(load_model(path.string(), model), TRANSCRIBE_OK);
    }
    const transcribe::nemotron3_diar::Nemotron3DiarModel & get() const { return nemotron(model); }

    TempDir dir;
    GgufWriter writer;
    ModelHolder model;
};

}  // namespace orvel::test
