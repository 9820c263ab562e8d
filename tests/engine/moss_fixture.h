// A synthetic MOSS file loaded through the interface, with a session.
#pragma once

#include "arch/moss/moss.h"
#include "model_kit.h"
#include "support/moss_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace orvel::test::moss {

struct Loaded {
    explicit Loaded(const MossSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT) {
        write_moss(writer, spec);
        status = load_model(writer.write(dir / "m.gguf"), model);
        if (status != TRANSCRIBE_OK) return;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        params.precision = precision;
        transcribe_session * s = nullptr;
        status = transcribe_session_init(model.get(), &params, &s);
        session.reset(s);
    }
    const transcribe::moss::MossModel & get() const { return dynamic_cast<const transcribe::moss::MossModel &>(*model); }
    transcribe::moss::MossSession & state() const { return dynamic_cast<transcribe::moss::MossSession &>(*session); }

    TempDir dir;
    GgufWriter writer;
    transcribe::ModelPtr model;
    SessionPtr session;
    transcribe_status status = TRANSCRIBE_OK;
};

}  // namespace orvel::test::moss
