// Batched decoding of the encoder-decoder families: the wall time of one
// run_batch over 8 ten-second utterances against 8 transcribe_run calls on
// the same session, for a synthetic Q8_0 file of each family's production
// class (Whisper: its base class), at 8 threads, as a ratio. The batch takes its batched path under
// the step-path override (the CPU would run it serially); the serial runs
// take the CPU's own path. Each decoder is scripted to write kTokens tokens
// (twelve a second, as speech gives), so the figures carry real decoding.
// A family is one row of the table in main; a family name as the argument
// runs that row alone.
#include "base/backend.h"
#include "base/family.h"
#include "base/model.h"
#include "base/session.h"
#include "support/canary_model.h"
#include "support/cohere_model.h"
#include "support/temp_dir.h"
#include "support/whisper_model.h"
#include "synthetic_audio.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kUtterances = 8;
constexpr double kSeconds = 10.0;
constexpr int kThreads = 8;
constexpr int kTokens = 120;

struct Row {
    const char * family;
    // Writes the production-class file, its decoder scripted by words().
    std::function<void(const std::filesystem::path &)> write;
};

template <class Ids>
std::vector<int32_t> words(const Ids & ids) {
    std::vector<int32_t> out;
    for (int i = 0; i < kTokens; ++i) out.push_back(ids.word(100 + 37 * i));
    out.push_back(ids.eos);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall seconds of 8 single runs and of one batch, or negative on failure.
std::pair<double, double> measure(const Row & row, const std::filesystem::path & path) {
    row.write(path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return {-1, -1};
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return {-1, -1};
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);
    const std::vector<const float *> clips(kUtterances, pcm.data());
    const std::vector<int> counts(kUtterances, static_cast<int>(pcm.size()));

    std::pair<double, double> out{-1, -1};
    auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < kUtterances && ok; ++i)
        ok = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr) == TRANSCRIBE_OK;
    if (ok) out.first = seconds_since(t0);
    transcribe::force_step_path(transcribe::StepPath::reusable);
    t0 = std::chrono::steady_clock::now();
    session->results.clear();
    if (model->ops->run_batch(session, clips.data(), counts.data(), kUtterances, nullptr) == TRANSCRIBE_OK &&
        session->results.size() == kUtterances && session->results[0].status == TRANSCRIBE_OK)
        out.second = seconds_since(t0);
    transcribe::force_step_path(transcribe::StepPath::automatic);
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
    return out;
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const Row rows[] = {
        {"cohere",
         [](const std::filesystem::path & p) {
             namespace synth = orvel::test::cohere;
             synth::Spec spec = synth::production();
             spec.script = synth::follow(words(synth::kIds));
             synth::write(spec, p);
         }},
        {"canary",
         [](const std::filesystem::path & p) {
             namespace synth = orvel::test::canary;
             synth::Spec spec = synth::production();
             spec.script = synth::follow(words(synth::kIds), spec);
             synth::write(spec, p);
         }},
        {"whisper",
         [](const std::filesystem::path & p) {
             namespace synth = orvel::test::whisper;
             synth::Spec spec = synth::base();
             const synth::Vocabulary v = synth::vocabulary(spec.n_vocab);
             // One segment of the words, then the end: every utterance decodes one window.
             std::vector<int32_t> tokens = {v.ts(0)};
             for (int i = 0; i < kTokens; ++i) tokens.push_back(v.word(100 + 37 * i));
             tokens.push_back(v.ts(500));
             tokens.push_back(v.eot);
             spec.script = synth::follow(3, tokens);  // start, the detected language, transcribe
             synth::write(spec, p);
         }},
    };
    const orvel::test::TempDir dir;
    std::printf("Batched decoding: %d x %.0f s, %d scripted tokens each, %d threads (synthetic production-class Q8_0)\n",
                kUtterances, kSeconds, kTokens, kThreads);
    std::printf("%-10s %10s %10s %8s\n", "family", "serial s", "batch s", "ratio");
    for (const Row & row : rows) {
        if (argc > 1 && std::string(argv[1]) != row.family) continue;
        const auto [serial, batch] = measure(row, dir / (std::string(row.family) + ".gguf"));
        if (serial < 0 || batch < 0) {
            std::printf("%-10s failed\n", row.family);
            continue;
        }
        std::printf("%-10s %10.2f %10.2f %8.2f\n", row.family, serial, batch, serial / batch);
    }
    return 0;
}
