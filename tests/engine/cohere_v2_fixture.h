// A synthetic Cohere v2 file loaded through the interface.
#pragma once

#include "arch/cohere_v2/cohere_v2.h"
#include "model_load.h"
#include "support/cohere_v2_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace orvel::test {

class CohereV2Loaded {
public:
    explicit CohereV2Loaded(const cohere_v2::Spec & spec, bool metadata_only = false) {
        TempDir dir;
        status = load_model(cohere_v2::write_file(spec, dir / "m.gguf").string(), model_, metadata_only);
    }

    transcribe::cohere_v2::CohereV2Model & model() {
        return dynamic_cast<transcribe::cohere_v2::CohereV2Model &>(*model_);
    }
    const transcribe::cohere_v2::TextProcessor & text() { return model().text; }
    transcribe_model * handle() { return model_.get(); }

    transcribe_status status = TRANSCRIBE_OK;

private:
    ModelHolder model_;
};

}  // namespace orvel::test
