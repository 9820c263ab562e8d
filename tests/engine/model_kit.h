// Loading a model file through the engine's interface in the family tests,
// and the table of header checks every family's tests run.
#pragma once

#include "base/loader.h"
#include "log_lines.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace orvel::test {

using ModelHolder = transcribe::ModelPtr;

struct SessionFree {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// The status of loading the file, and the model on success.
inline transcribe_status load_model(const std::filesystem::path & path, transcribe::ModelPtr & out,
                                    bool metadata_only = false) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.metadata_only = metadata_only;
    transcribe_model * model = nullptr;
    const transcribe_status status = transcribe_model_load_file(path.c_str(), &params, &model);
    out.reset(model);
    return status;
}

// The status of opening a session on the model with n_threads, and the session on success.
inline transcribe_status open_session(transcribe_model * model, SessionPtr & out, int32_t n_threads = 2) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = n_threads;
    transcribe_session * session = nullptr;
    const transcribe_status status = transcribe_session_init(model, &params, &session);
    out.reset(session);
    return status;
}

// One change to a family's file and the line its metadata-only load logs;
// an empty line means the file still loads.
struct HeaderCase {
    const char * what;
    std::function<void(GgufWriter &)> edit;
    const char * log;
};

// Each case on a fresh file that `write` fills: refused with 4 and its line
// logged, or loaded.
inline void expect_header_cases(const std::function<void(GgufWriter &)> & write, const std::vector<HeaderCase> & cases) {
    for (const HeaderCase & c : cases) {
        TempDir dir;
        GgufWriter w;
        write(w);
        c.edit(w);
        LogLines log;
        transcribe::ModelPtr model;
        const bool ok = *c.log == '\0';
        EXPECT_EQ(load_model(w.write(dir / "m.gguf"), model, true), ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        EXPECT_EQ(model != nullptr, ok) << c.what;
    }
}

}  // namespace orvel::test
