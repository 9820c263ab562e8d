// The whole batch job through the real engine on production-size synthetic
// models (the `v4` recogniser at a speech-like token rate, the Nemotron-3
// diariser): a two-voice recording decoded, copied, diarised and recognised
// part by part, as the worker does it, with the recogniser pool planned for
// 8 processors. Prints the real-time factor (aim: at most 0.04) and the load
// average before and after.
//
//     bench_batch_job [minutes]     (default 10)
#include "app/workers/batch_worker.h"
#include "core/engine.h"
#include "core/models.h"
#include "load_average.h"
#include "nemotron_production.h"
#include "support/gguf_writer.h"
#include "support/gigaam_model.h"
#include "support/speak.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
constexpr unsigned kProcessors = 8;

orvel::worker::Engines engines() {
    return {
        [](const fs::path & path) -> orvel::Result<std::unique_ptr<orvel::Diarizer>> {
            auto loaded = orvel::CppDiarizer::load(path);
            if (!loaded) return orvel::failure(loaded);
            return std::make_unique<orvel::CppDiarizer>(std::move(*loaded));
        },
        [](const fs::path & path) -> orvel::Result<std::unique_ptr<orvel::Recognizer>> {
            auto loaded = orvel::ParallelRecognizer::load(path, kProcessors);
            if (!loaded) return orvel::failure(loaded);
            return std::make_unique<orvel::ParallelRecognizer>(std::move(*loaded));
        },
    };
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models);
    const orvel::Catalogue & catalogue = orvel::Catalogue::built_in();
    orvel::test::gigaam::write(orvel::test::gigaam::v4_speechlike(), catalogue.recogniser(orvel::Asr::v4).path(models));
    {
        orvel::test::GgufWriter w;
        orvel::test::write_nemotron(w, orvel::bench::nemotron_production());
        w.write(catalogue.diariser.path(models));
    }
    // Ten seconds of two voices, over and over.
    const std::vector<float> turn = orvel::test::dialogue(10);
    std::vector<float> pcm;
    while (pcm.size() < static_cast<size_t>(minutes * 60 * 16000)) pcm.insert(pcm.end(), turn.begin(), turn.end());
    orvel::test::write_raw(dir / "speech.raw", pcm);
    const fs::path source = dir / "speech.wav";
    orvel::test::run("sox -t raw -e floating-point -b 32 -c 1 -r 16000 '" + (dir / "speech.raw").string() +
                     "' -b 16 '" + source.string() + "'");

    const orvel::worker::Job job{source, orvel::worker::Quality::original, dir / "copy.m4a", models, orvel::Asr::v4};
    const double load_before = orvel::bench::load_average();
    const auto t0 = std::chrono::steady_clock::now();
    size_t events = 0;
    auto segments = orvel::worker::process(job, engines(), [&](const orvel::worker::Event &) { ++events; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!segments) {
        std::fprintf(stderr, "%s\n", segments.error().message().c_str());
        return 1;
    }
    std::printf("batch job on %.0f min of two voices, recogniser pool for %u processors: %.1f s, real-time factor "
                "%.4f (aim <= 0.04), %zu segments; load %.1f before, %.1f after\n",
                minutes, kProcessors, seconds, seconds / (minutes * 60), segments->size(), load_before,
                orvel::bench::load_average());
    return 0;
}
