// The batch worker on the speech engine itself, apart from the pipeline so that the
// pipeline builds and runs without it.
#include "app/workers/batch_worker.h"

#include "core/engine.h"

namespace orvel::worker {

namespace fs = std::filesystem;

Engines Engines::real() {
    return {
        [](const fs::path & path) -> Result<std::unique_ptr<Diarizer>> {
            auto loaded = CppDiarizer::load(path);
            if (!loaded) return failure(loaded);
            return std::make_unique<CppDiarizer>(std::move(*loaded));
        },
        [](const fs::path & path) -> Result<std::unique_ptr<Recognizer>> {
            auto loaded = ParallelRecognizer::load(path);
            if (!loaded) return failure(loaded);
            return std::make_unique<ParallelRecognizer>(std::move(*loaded));
        },
    };
}

void run() {
    silence_logs();
    serve(Engines::real());
}

}  // namespace orvel::worker
