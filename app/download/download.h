// Model downloads: what each recognition model still needs, and fetching it from the model
// hub into the `models` folder. A file arrives under its unfinished name ({name}.part), which
// a stopped or broken download keeps so that the next one continues with a Range request; it
// takes its final name only once its SHA-256 matches the catalogue. Between downloads nothing
// is kept in memory: the state is the files on disk.
#pragma once

#include "app/download/http.h"
#include "core/error.h"
#include "core/json.h"
#include "core/models.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace orvel {

// One recognition model in the reply of `models`.
struct ModelState {
    Asr id;
    // Catalogue bytes of the model's files that are not installed (the diariser's and the
    // recogniser's); bytes already in an unfinished file are not subtracted. 0: ready.
    std::uint64_t missing = 0;
};

// {"id":"multi","missing":…}
inline void write(json::Writer & out, const ModelState & state) {
    out.begin_object().key("id").string(state.id.id());
    out.key("missing").integer(static_cast<std::int64_t>(state.missing)).end_object();
}

class Downloads {
public:
    // Receives the downloaded share of the whole download, rising, at most 1,000 times.
    using Progress = std::function<void(double)>;

    // `catalogue` and `http` other than the built-in ones are for tests.
    explicit Downloads(std::filesystem::path models, Catalogue catalogue = Catalogue::built_in(),
                       http::Settings http = {});

    // `models`: multi first, then v4.
    std::vector<ModelState> states() const;

    // `download_model`: fetches the model's files that are not installed, the diariser first.
    // True when every file is installed, false when stop() ended it; "модель уже скачивается"
    // while another download runs.
    Result<bool> download(Asr model, const Progress & progress);

    // `stop_download`: the running download ends at its next block; no effect on a later one.
    void stop();

private:
    std::filesystem::path models_;
    Catalogue catalogue_;
    http::Settings http_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace orvel
