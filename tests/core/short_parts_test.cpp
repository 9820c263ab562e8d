// Slivers of audio shorter than the recogniser's window, through the real engine on a tiny
// recogniser with the production front end: they hold no words, and no path fails on them.
#include "core/align.h"
#include "core/call.h"
#include "core/engine.h"
#include "core/live.h"

#include "scripted.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using orvel::CppRecognizer;
using orvel::ParallelRecognizer;
using orvel::Samples;
using orvel::SpeakerSpan;
using orvel::test::TempDir;

// Every test gets its own temporary directory and a newly written model file, so no test depends
// on what another left behind. The audio is six seconds of seeded noise, 96000 samples at 16 kHz,
// the same in each run.
class ShortParts : public ::testing::Test {
protected:
    void SetUp() override {
        // The production front end: a 400-sample (25 ms) window every 160 samples.
        orvel::test::gigaam::Spec spec = orvel::test::gigaam::tiny_zapformer();
        spec.n_fft = 512;
        // Taken from the constant the tests use, so their boundary lengths move with the model's
        // window.
        spec.win_length = window;
        spec.hop_length = 160;
        orvel::test::gigaam::write(spec, path);
    }

    static constexpr std::size_t window = 400;
    const std::vector<float> audio = orvel::test::noise(6 * 16000, 0.1f, 11);
    TempDir dir;
    // Members are initialised in the order they are declared, so `dir` has to stand above `path`,
    // which is built from it.
    const std::filesystem::path path = dir / "gigaam.gguf";
};

TEST_F(ShortParts, ShorterThanTheWindowHoldsNoWordsAndAGenuineRefusalStillFails) {
    auto recognizer = CppRecognizer::load(path);
    ASSERT_TRUE(recognizer) << recognizer.error().message();
    const Samples all(audio);
    // Nothing at all, a single sample, and 399, the longest clip that still cannot fill the
    // window.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, window - 1}) {
        SCOPED_TRACE(n);
        const auto words = recognizer->recognize(all.first(n));
        ASSERT_TRUE(words) << words.error().message();
        EXPECT_TRUE(words->empty());
    }
    // At exactly 400 samples the run only has to succeed; what the tiny model says is not checked.
    EXPECT_TRUE(recognizer->recognize(all.first(window)));

    // A clip long enough to run but holding a NaN must still be an error, so the empty answers
    // above cannot come from swallowing every failure.
    std::vector<float> broken(audio);
    broken[1000] = std::numeric_limits<float>::quiet_NaN();
    const auto refused = recognizer->recognize(broken);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("распознавание: invalid argument")) << refused.error().message();

    auto pool = ParallelRecognizer::load(path, 8);
    ASSERT_TRUE(pool) << pool.error().message();
    // The slivers share one call with the full recording, and the answers are read back by part
    // index.
    const std::vector<Samples> parts{all.first(0), all.first(1), all.first(window - 1), all};
    const auto each = pool->recognize_all(parts, [](std::size_t) {});
    ASSERT_TRUE(each) << each.error().message();
    ASSERT_EQ(each->size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((*each)[i].empty()) << i;
    EXPECT_EQ(pool->pool_size(), 2u);  // every member ran: no part failed
}

TEST_F(ShortParts, AFlickerAtTheStartOfARecordingLeavesTheRestRecognised) {
    auto pool = ParallelRecognizer::load(path, 8);
    ASSERT_TRUE(pool) << pool.error().message();
    // 30 ms of one speaker under a whole-recording turn of another: the first turn becomes 0-15 ms.
    const std::vector<SpeakerSpan> spans{{0, 30, 0}, {0, 6000, 1}};
    const auto words = orvel::align::recognize_turns(*pool, audio, spans, [](float) {});
    ASSERT_TRUE(words) << words.error().message();
    // The first turn is cut to 15 ms, 240 samples against a window of 400, so no word may carry
    // its speaker 0.
    for (const auto & speaker : words->speakers) EXPECT_EQ(speaker, 1u);
}

TEST_F(ShortParts, ACallWithAOneMillisecondTurnOnEitherTrack) {
    auto pool = ParallelRecognizer::load(path, 8);
    ASSERT_TRUE(pool) << pool.error().message();
    // Spans are in milliseconds, so a 1 ms turn is 16 samples. One stands at the very start of the
    // first track, the other at the very end of the second.
    const orvel::call::Speech speech{audio, {{0, 1, 0}, {3000, 6000, 0}}, {{0, 2000, 1}, {5999, 6000, 2}}};
    const auto segments = orvel::call::recognize(*pool, speech, audio, [](float) {});
    ASSERT_TRUE(segments) << segments.error().message();
}

TEST_F(ShortParts, LiveStepsOnABufferShorterThanTheWindow) {
    auto recognizer = CppRecognizer::load(path);
    ASSERT_TRUE(recognizer) << recognizer.error().message();
    const Samples all(audio);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, window - 1}) {
        SCOPED_TRACE(n);
        // A new object for each length: one shared buffer would gather 0 + 1 + 399 = 400 samples
        // and fill the window.
        orvel::Live live(false);
        live.push(all.first(n));
        const auto phrases = live.step(*recognizer);
        ASSERT_TRUE(phrases) << phrases.error().message();
        EXPECT_TRUE(phrases->committed.empty());
        EXPECT_TRUE(phrases->draft.empty());
    }
    // A call's two tracks: interleaved frames, so twice the samples.
    orvel::Live call(true);
    // 798 interleaved samples leave 399 for each track, one short of the window.
    call.push(all.first(2 * (window - 1)));
    const auto phrases = call.step(*recognizer);
    ASSERT_TRUE(phrases) << phrases.error().message();
}

}  // namespace
