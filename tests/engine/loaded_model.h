// A model file written by the test kit, loaded through the interface, with a
// session on it, seen as the family's own model and session types.
#pragma once

#include "model_kit.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <functional>

namespace orvel::test {

template <class Model, class Session>
class LoadedModel {
public:
    // `write` makes the file at the path it is given.
    LoadedModel(const std::function<void(const std::filesystem::path &)> & write, int n_threads, int precision = 0) {
        TempDir dir;
        const auto path = dir / "m.gguf";
        write(path);
        status = load_model(path, model_);
        if (status != TRANSCRIBE_OK) return;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = n_threads;
        params.precision = precision;
        transcribe_session * s = nullptr;
        status = transcribe_session_init(model_.get(), &params, &s);
        session_.reset(s);
    }

    Model & model() { return dynamic_cast<Model &>(*model_); }
    Session & session() { return dynamic_cast<Session &>(*session_); }
    transcribe_session * handle() { return session_.get(); }

    transcribe_status status = TRANSCRIBE_OK;

private:
    transcribe::ModelPtr model_;
    SessionPtr session_;
};

}  // namespace orvel::test
