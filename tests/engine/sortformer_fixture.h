// Loading synthetic Sortformer diariser files in the family's tests.
#pragma once

#include "arch/sortformer/sortformer.h"
#include "model_kit.h"
#include "support/gguf_writer.h"
#include "support/sortformer_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace orvel::test {

// A loaded synthetic model with its writer (whose values the references read).
struct LoadedSortformer {
    explicit LoadedSortformer(const SortformerSpec & spec = {}) {
        write_sortformer(writer, spec);
        EXPECT_EQ(load_model(writer.write(dir / "sortformer.gguf"), model), TRANSCRIBE_OK);
    }
    const transcribe::sortformer::SortformerModel & get() const {
        return dynamic_cast<const transcribe::sortformer::SortformerModel &>(*model);
    }

    TempDir dir;
    GgufWriter writer;
    ModelHolder model;
};

}  // namespace orvel::test
