// A synthetic model file of a CTC family loaded through the interface, with
// a session on it and the log of the load.
#pragma once

#include "base/loader.h"
#include "log_lines.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace orvel::test {

struct SessionDeleter {
    // Frees a session through the interface's own function, so unique_ptr never applies a plain
    // delete to it.
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};

template <class Model, class Session>
class Loaded {
public:
    using Write = std::function<void(const std::filesystem::path &)>;

    explicit Loaded(const Write & write, int n_threads = 2, bool metadata_only = false) {
        TempDir dir;
        const auto path = dir / "m.gguf";
        write(path);
        transcribe_model_load_params load;
        transcribe_model_load_params_init(&load);
        load.metadata_only = metadata_only;
        transcribe_model * model = nullptr;
        {
            // The collector lives only around the load, so log holds what the load said and
            // nothing from the session's creation.
            LogLines lines;
            status = transcribe_model_load_file(path.c_str(), &load, &model);
            log = lines.all();
        }
        // Ownership is taken before the status is looked at, so whatever pointer the load left is
        // held on the early return too.
        model_.reset(model);
        // After a failed or metadata-only load session_ stays empty: handle() then gives null and
        // session() must not be called.
        if (status != TRANSCRIBE_OK || metadata_only) return;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = n_threads;
        transcribe_session * s = nullptr;
        // The load's status is overwritten here, so a test that checks status once covers both
        // steps.
        status = transcribe_session_init(model, &params, &s);
        session_.reset(s);
    }

    // The cast to a reference throws std::bad_cast if the loader picked another family than the
    // test expects.
    Model & model() { return dynamic_cast<Model &>(*model_); }
    Session & session() { return dynamic_cast<Session &>(*session_); }
    transcribe_session * handle() { return session_.get(); }
    // The batch entry of the family's table.
    transcribe_status run_batch(const std::vector<const float *> & pcm, const std::vector<int> & n) {
        // Only pcm's size is passed on, so n needs at least one length per clip.
        return model_->ops->run_batch(handle(), pcm.data(), n.data(), static_cast<int>(pcm.size()), nullptr);
    }

    transcribe_status status = TRANSCRIBE_OK;
    std::string log;

private:
    // Declared before session_ because members are destroyed in reverse order: the session goes
    // first, while its model still exists.
    transcribe::ModelPtr model_;
    std::unique_ptr<transcribe_session, SessionDeleter> session_;
};

// Writes a family's file with a test's key edits made between its keys and its tensors.
template <class Spec>
std::function<void(const std::filesystem::path &)> edited_file(const Spec & spec,
                                                               const std::function<void(GgufWriter &)> & edit,
                                                               void (*keys)(GgufWriter &, const Spec &),
                                                               void (*tensors)(GgufWriter &, const Spec &)) {
    // Captures by value, so the spec and the edit are copies and the returned writer may outlive
    // the caller's own.
    return [=](const std::filesystem::path & path) {
        GgufWriter w;
        keys(w, spec);
        if (edit) edit(w);
        tensors(w, spec);
        w.write(path);
    };
}

}  // namespace orvel::test
