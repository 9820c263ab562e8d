// The diariser and recogniser wrappers over the real engine, on small
// synthetic model files.
#include "core/engine.h"
#include "support/gigaam_model.h"
#include "support/nemotron_model.h"
#include "support/speak.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using orvel::CppDiarizer;
using orvel::CppRecognizer;
using orvel::SpeakerSpan;
using orvel::test::TempDir;

// In milliseconds, the unit of the spans; dialogue takes seconds, hence the division at the call.
constexpr std::int64_t kAudioMs = 4000;

std::filesystem::path write_diarizer(const TempDir & dir, std::vector<float> head_bias) {
    return orvel::test::write_nemotron({.head_bias = std::move(head_bias)}, dir / "diar.gguf");
}

std::filesystem::path write_recognizer(const TempDir & dir) {
    const std::filesystem::path path = dir / "gigaam.gguf";
    orvel::test::gigaam::write(orvel::test::gigaam::tiny_zapformer(), path);
    return path;
}

TEST(CppDiarizer, SpansCountSpeakersFromZeroInsideTheAudio) {
    const TempDir dir;
    const std::vector<float> audio = orvel::test::dialogue(kAudioMs / 1000);

    // One bias for each of four speakers. Plus or minus 30 outweighs what the audio yields, so
    // speakers 1 and 3, counted from zero, are on for the full 4,000 ms and the other two are off.
    // Spans of different speakers may overlap.
    auto forced = CppDiarizer::load(write_diarizer(dir, {-30, 30, -30, 30}));
    ASSERT_TRUE(forced.has_value()) << forced.error().message();
    const auto both = forced->diarize(audio);
    ASSERT_TRUE(both.has_value()) << both.error().message();
    EXPECT_EQ(*both, (std::vector<SpeakerSpan>{{0, kAudioMs, 1}, {0, kAudioMs, 3}}));

    auto diarizer = CppDiarizer::load(write_diarizer(dir, {}));
    ASSERT_TRUE(diarizer.has_value()) << diarizer.error().message();
    const auto spans = diarizer->diarize(audio);
    ASSERT_TRUE(spans.has_value()) << spans.error().message();
    // Needed because the loop and the order check below would both pass on an empty list.
    ASSERT_FALSE(spans->empty());
    for (const SpeakerSpan & span : *spans) {
        EXPECT_GE(span.start, 0);
        EXPECT_LT(span.start, span.end);
        EXPECT_LE(span.end, kAudioMs);
        EXPECT_LT(span.speaker, 4u);
    }
    // Spans are ordered by start, then end, then speaker, which also settles the order of spans
    // that begin together, as in the forced case.
    EXPECT_TRUE(std::is_sorted(spans->begin(), spans->end(), [](const SpeakerSpan & a, const SpeakerSpan & b) {
        return std::tie(a.start, a.end, a.speaker) < std::tie(b.start, b.end, b.speaker);
    }));

    // Audio without samples is an error, not an empty list of spans.
    const auto none = diarizer->diarize({});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "диаризация: invalid argument: diarize run: invalid argument (status 1)");
}

TEST(CppDiarizer, LoadFailures) {
    const TempDir dir;
    const std::filesystem::path missing = dir / "missing.gguf";
    EXPECT_EQ(CppDiarizer::load(missing).error().message(),
              "не удалось загрузить модель " + missing.string() + ": model file not found: load " + missing.string() +
                  ": file not found (status 3)");
    const std::filesystem::path recognizer = write_recognizer(dir);
    // A readable model of the wrong kind gets a message of its own, without the engine's status
    // text that the missing file carries.
    EXPECT_EQ(CppDiarizer::load(recognizer).error().message(), recognizer.string() + " — не модель диаризации");
}

TEST(CppRecognizer, RunsAndPassesRoleErrorsUp) {
    const TempDir dir;
    auto recognizer = CppRecognizer::load(write_recognizer(dir));
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().message();
    const auto words = recognizer->recognize(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(words.has_value()) << words.error().message();
    // The words of a synthetic model mean nothing, so their times alone are checked; a word may
    // start and end at the same moment.
    for (const orvel::Word & word : *words) EXPECT_LE(word.start, word.end);

    // The other way round, the engine's own role error, status 20, arrives under the wrapper's
    // words and the path.
    const std::filesystem::path diarizer = write_diarizer(dir, {});
    EXPECT_EQ(CppRecognizer::load(diarizer).error().message(),
              "не удалось загрузить модель " + diarizer.string() +
                  ": unsupported role: capabilities: model does not serve the requested role (status 20)");
}

}  // namespace
