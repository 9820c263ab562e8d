// A diarised recording is cut into turns, recognised in parallel and grouped into phrases with speakers.
#include "core/align.h"
#include "core/engine.h"
#include "fake_engine.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace {

namespace fake = orvel::test::fake;

TEST(Pipeline, DiarisedRecordingBecomesPhrasesWithSpeakers) {
    fake::reset();
    fake::ModelSpec diarizer;
    diarizer.roles = TRANSCRIBE_ROLE_DIARIZE;
    diarizer.diarize = [](std::span<const float>, const transcribe_diarize_params &) {
        return fake::DiarizeOutput{0, {{0, 4000, 1}, {4500, 9000, 2}, {9000, 9100, 1}, {9200, 12000, 2}}};
    };
    fake::add_model("/diar.gguf", diarizer);
    // Every part is heard as two words, the first ending a sentence, however long the part.
    fake::ModelSpec recognizer;
    recognizer.run = [](std::span<const float> samples, const transcribe_run_params &) {
        const std::int64_t ms = static_cast<std::int64_t>(samples.size()) / 16;
        fake::RunOutput out;
        out.tokens = {{"▁Да", 100, 300}, {".", 300, 320}, {"▁Нет", ms - 400, ms - 100}};
        return out;
    };
    fake::add_model("/asr.gguf", recognizer);

    const std::vector<float> samples(12'000 * 16, 0.1f);
    auto diarize = orvel::CppDiarizer::load("/diar.gguf");
    ASSERT_TRUE(diarize.has_value());
    const auto spans = diarize->diarize(samples);
    ASSERT_TRUE(spans.has_value());
    auto pool = orvel::ParallelRecognizer::load("/asr.gguf", 8);
    ASSERT_TRUE(pool.has_value());
    float last_progress = 0;
    const auto words = orvel::align::recognize_turns(*pool, samples, *spans, [&](float f) { last_progress = f; });
    ASSERT_TRUE(words.has_value()) << words.error().message();
    EXPECT_EQ(pool->pool_size(), 2u);
    EXPECT_FLOAT_EQ(last_progress, 1.0f);

    // Turns: speaker 0 over 0-4250, speaker 1 over 4250-12000 (the 100 ms interruption dropped).
    EXPECT_EQ(orvel::align::segments(words->words, words->speakers),
              (std::vector<orvel::Segment>{{100, 300, 0, "Да."},
                                           {3850, 4150, 0, "Нет"},
                                           {4350, 4550, 1, "Да."},
                                           {11600, 11900, 1, "Нет"}}));
}

}  // namespace
