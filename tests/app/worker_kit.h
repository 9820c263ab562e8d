// Fixtures for the batch worker tests: generated sound files, stand-in engines, the
// ffmpeg stand-in for the encoding run, and reading what a command prints.
#pragma once

#include "app/workers/batch_worker.h"
#include "core/media_kit.h"

#include <cmath>
#include <string>
#include <vector>

namespace orvel::test {

// A sine tone made with sox; `-t wav` whatever the name says.
inline fs::path tone(const TempDir & dir, const std::string & name, double seconds, int rate = 48000,
                     const std::vector<std::string> & tones = {"sine", "440"}) {
    const fs::path out = dir / name;
    std::vector<std::string> argv{"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(tones.size() / 2),
                                  "-t", "wav", out.string(), "synth", std::to_string(seconds)};
    argv.insert(argv.end(), tones.begin(), tones.end());
    make(argv);
    return out;
}

// Standard output of a command run to its end.
inline std::string output_of(const std::vector<std::string> & argv) {
    Command command(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
    command.in(Stdio::null).out(Stdio::pipe).err(Stdio::null);
    auto child = command.spawn();
    if (!child) return {};
    auto out = PipeReader::start(std::move(child->out()));
    if (!out) return {};
    std::string text = out->join();
    (void)child->wait();
    return text;
}

inline fs::path ffmpeg_wrapper() { return fs::path(ORVEL_SOURCE_DIR) / "tests/app/ffmpeg_wrapper.sh"; }

// Every stretch of sound, cut in two halves: speaker 0 then speaker 1.
class HalvesDiarizer : public Diarizer {
public:
    Result<std::vector<SpeakerSpan>> diarize(Samples samples) override {
        const auto ms = static_cast<std::int64_t>(samples.size()) / 16;
        if (ms < 2) return std::vector<SpeakerSpan>{};
        return std::vector<SpeakerSpan>{{0, ms / 2, 0}, {ms / 2, ms, 1}};
    }
};

// One word per part, named after the part's pitch in hundreds of hertz ("тон3." for 300 Hz),
// so that the two tracks of a call say different things.
class PitchRecognizer : public Recognizer {
public:
    Result<std::vector<Word>> recognize(Samples samples) override {
        if (samples.empty()) return std::vector<Word>{};
        std::size_t crossings = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        const double hertz = static_cast<double>(crossings) * 16000.0 / 2.0 / static_cast<double>(samples.size());
        const auto ms = static_cast<std::int64_t>(samples.size()) / 16;
        return std::vector<Word>{{"тон" + std::to_string(std::lround(hertz / 100.0)) + ".", 0, ms}};
    }
};

// Stand-in engines that note which model files they were asked for.
inline worker::Engines fake_engines(std::vector<fs::path> & asked) {
    return {
        [&asked](const fs::path & path) -> Result<std::unique_ptr<Diarizer>> {
            asked.push_back(path);
            return std::make_unique<HalvesDiarizer>();
        },
        [&asked](const fs::path & path) -> Result<std::unique_ptr<Recognizer>> {
            asked.push_back(path);
            return std::make_unique<PitchRecognizer>();
        },
    };
}

}  // namespace orvel::test
