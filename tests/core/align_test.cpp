// Speaker turns, cuts of long turns, recognition by parts and phrases.
#include "core/align.h"

#include "support/printers.h"

#include <gtest/gtest.h>

namespace {

using orvel::SpeakerSpan;
using orvel::Word;
using Spans = std::vector<SpeakerSpan>;
namespace align = orvel::align;

TEST(Turns, SplitAndIslands) {
    struct Case {
        const char * name;
        bool islands;  // islands(spans, hi) instead of split(spans, lo, hi)
        Spans spans;
        // islands takes only hi, so lo matters just for the split cases.
        std::int64_t lo, hi;
        Spans turns;
    };
    // split stretches the outer turns to lo and hi and puts inner boundaries midway: spans ending
    // at 5000 and starting at 6000 meet at 5500. Island edges lie 400 ms outside the speech,
    // limited to the audio, so speech from 1000 to 6000 gives 600 to 6400. A 1500 ms gap is shared
    // at 3750, while a 1600 ms gap leaves 3400 to 4200 outside both islands.
    const Case cases[] = {
        {"a 100 ms interruption is dropped and its neighbours merge", false,
         {{0, 10000, 0}, {10050, 10150, 1}, {10200, 20000, 0}}, 0, 20000, {{0, 20000, 0}}},
        {"boundaries at the midpoint of the gap", false, {{0, 5000, 0}, {6000, 9000, 1}}, 0, 12000,
         {{0, 5500, 0}, {5500, 12000, 1}}},
        {"a 200 ms turn stays", false, {{0, 5000, 0}, {5000, 5200, 1}, {5200, 9000, 0}}, 0, 9000,
         {{0, 5000, 0}, {5000, 5200, 1}, {5200, 9000, 0}}},
        {"the first span is taken however short", false, {{1000, 1050, 2}, {1100, 3000, 0}}, 0, 3000,
         {{0, 1075, 2}, {1075, 3000, 0}}},
        {"spans past the audio end are clipped or dropped", false,
         {{0, 4000, 0}, {4500, 9000, 1}, {12000, 15000, 2}}, 0, 6000, {{0, 4250, 0}, {4250, 6000, 1}}},
        {"only a span past the end: no turns", false, {{7000, 8000, 0}}, 0, 6000, {}},
        {"bounds out of order: no turns", false, {{0, 1000, 0}}, 5000, 3000, {}},
        {"a 1.5 s gap keeps one island", true, {{1000, 3000, 0}, {4500, 6000, 1}}, 0, 10000,
         {{600, 3750, 0}, {3750, 6400, 1}}},
        {"a 1.6 s gap makes two islands", true, {{1000, 3000, 0}, {4600, 6000, 1}}, 0, 10000,
         {{600, 3400, 0}, {4200, 6400, 1}}},
        {"the last island ends at the audio's end; the first starts at 0", true, {{200, 3000, 0}}, 0, 3100,
         {{0, 3100, 0}}},
        {"island spans past the end are clipped", true, {{1000, 3000, 0}, {3100, 9000, 1}}, 0, 5000,
         {{600, 3050, 0}, {3050, 5000, 1}}},
        {"no spans: no turns", true, {}, 0, 5000, {}},
    };
    for (const Case & c : cases) {
        const Spans turns = c.islands ? align::islands(c.spans, c.hi) : align::split(c.spans, c.lo, c.hi);
        EXPECT_EQ(turns, c.turns) << c.name;
    }
    // partition gives what split gives for the same spans with lo = 0.
    EXPECT_EQ(align::partition({{0, 5000, 0}, {6000, 9000, 1}}, 12000), (Spans{{0, 5500, 0}, {5500, 12000, 1}}));
}

// The audio has 16 samples per millisecond, that is 16 kHz. The value is constant, so every window
// is equally loud and a cut can be steered by silence alone.
std::vector<float> tone(std::int64_t ms) { return std::vector<float>(static_cast<std::size_t>(ms) * 16, 0.5f); }

// Clears the half-open range from from_ms up to to_ms. The range must lie within the samples, as
// nothing here checks it.
void silence(std::vector<float> & samples, std::int64_t from_ms, std::int64_t to_ms) {
    std::fill(samples.begin() + from_ms * 16, samples.begin() + to_ms * 16, 0.0f);
}

TEST(Divide, CutsTurnsOverNinetySecondsAtTheQuietestWindow) {
    const std::vector<float> loud = tone(200'000);
    std::vector<float> dip = loud;
    // The silence lies at 62 000 to 62 300 ms of the recording, 61 s into a turn that starts at
    // 1000. The expected cut is its middle, 62 150.
    silence(dip, 1000 + 61'000, 1000 + 61'300);
    const std::vector<float> quiet(200'000 * 16, 0.0f);
    struct Case {
        const char * name;
        // A reference avoids copying 3.2 million samples per case; the vectors above must outlive
        // the table.
        const std::vector<float> & samples;
        Spans turns;
        Spans parts;
    };
    // In pure silence all windows tie and the cut comes 45 150 ms after the start of the turn.
    // What remains is cut again while it is longer than 90 s: from 190 000 the rests are 144 850,
    // 99 700 and 54 550, so there are three cuts and four parts.
    const Case cases[] = {
        {"90 s exactly is not cut", loud, {{1000, 91'000, 0}}, {{1000, 91'000, 0}}},
        {"90.001 s is cut once", dip, {{1000, 91'001, 1}}, {{1000, 62'150, 1}, {62'150, 91'001, 1}}},
        {"silence: the first of the lowest windows", quiet, {{0, 100'000, 0}}, {{0, 45'150, 0}, {45'150, 100'000, 0}}},
        {"a long turn is cut again", quiet, {{0, 190'000, 2}},
         {{0, 45'150, 2}, {45'150, 90'300, 2}, {90'300, 135'450, 2}, {135'450, 190'000, 2}}},
    };
    for (const Case & c : cases) EXPECT_EQ(align::divide(c.samples, c.turns), c.parts) << c.name;
    // A turn that runs past the samples is read only as far as they go.
    EXPECT_EQ(align::divide(std::vector<float>(1600, 0.5f), {{0, 200'000, 0}}).size(), 4u);
}

// Answers each part with one word per 100 ms of audio it gets, and counts the calls.
class Counting : public orvel::Recognizer {
public:
    int whole_calls = 0;
    orvel::Result<std::vector<Word>> recognize(orvel::Samples samples) override {
        ++whole_calls;
        std::vector<Word> words;
        // A word starts every 1000 ms, lasts 100 ms and must fit completely. Its times count from
        // the start of the samples passed in, so 2250 ms of audio gives w0, w1000 and w2000.
        for (std::int64_t ms = 0; ms + 100 <= std::int64_t(samples.size() / 16); ms += 1000)
            words.push_back({"w" + std::to_string(ms), ms, ms + 100});
        return words;
    }
};

class Failing : public orvel::Recognizer {
public:
    orvel::Result<std::vector<Word>> recognize(orvel::Samples) override {
        return std::unexpected(orvel::Error("сбой"));
    }
};

// One word running a frame past the samples it was given, as an engine's last frame may.
class Overrunning : public orvel::Recognizer {
public:
    orvel::Result<std::vector<Word>> recognize(orvel::Samples samples) override {
        const auto ms = static_cast<std::int64_t>(samples.size() / 16);
        // The word begins 10 ms before the end of the samples and ends 40 ms after it, so the
        // caller has to clip it.
        return std::vector<Word>{{"x", ms - 10, ms + 40}};
    }
};

TEST(RecognizeTurns, WordsGetAbsoluteTimesAndTheirPartsSpeaker) {
    const std::vector<float> samples = tone(5000);
    Counting recognizer;
    std::vector<float> progress;
    // Each turn is recognised by its own call. The words come back with times relative to that
    // turn, and its start must be added: w1000 of the second turn lands at 2250 + 1000 = 3250.
    const auto result = align::recognize_turns(recognizer, samples, {{0, 2000, 0}, {2500, 7000, 1}},
                                               [&](float f) { progress.push_back(f); });
    ASSERT_TRUE(result.has_value());
    // Turns 0-2250 and 2250-5000 (the second span clipped to the audio).
    EXPECT_EQ(result->words, (std::vector<Word>{{"w0", 0, 100}, {"w1000", 1000, 1100}, {"w2000", 2000, 2100},
                                                {"w0", 2250, 2350}, {"w1000", 3250, 3350}, {"w2000", 4250, 4350}}));
    // speakers runs parallel to words, one entry per word.
    EXPECT_EQ(result->speakers, (std::vector<std::optional<std::uint32_t>>{0, 0, 0, 1, 1, 1}));
    ASSERT_EQ(progress.size(), 2u);
    // There is one report per part, weighted by duration and not by the number of parts: 2250 of
    // 5000 ms is 0.45.
    EXPECT_FLOAT_EQ(progress[0], 2250.0f / 5000.0f);
    EXPECT_FLOAT_EQ(progress[1], 1.0f);

    // Without spans the whole recording still goes to the recognizer. Its words carry no speaker,
    // and no progress is reported. The vector is cleared first because it holds the values of the
    // earlier run.
    progress.clear();
    const auto unspoken = align::recognize_turns(recognizer, samples, {}, [&](float f) { progress.push_back(f); });
    ASSERT_TRUE(unspoken.has_value());
    EXPECT_EQ(unspoken->words.size(), 5u);
    EXPECT_EQ(unspoken->speakers, std::vector<std::optional<std::uint32_t>>(5, std::nullopt));
    EXPECT_TRUE(progress.empty());
    // The words are 900 ms apart, below the pause that breaks a phrase, so all five join into one
    // segment that ends at 4000 + 100.
    EXPECT_EQ(align::segments(unspoken->words, unspoken->speakers),
              (std::vector<orvel::Segment>{{0, 4100, std::nullopt, "w0 w1000 w2000 w3000 w4000"}}));

    Failing failing;
    EXPECT_EQ(align::recognize_parts(failing, samples, {{0, 5000, 0}}, [](float) {}).error().message(), "сбой");

    Overrunning overrunning;
    // Words are clipped to the end of their own part, not just of the recording: the first would
    // run from 2240 to 2290 and is cut at 2250, where the next speaker starts.
    const auto inside = align::recognize_parts(overrunning, samples, {{0, 2250, 0}, {2250, 5000, 1}}, [](float) {});
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->words, (std::vector<Word>{{"x", 2240, 2250}, {"x", 4990, 5000}}));
    // With no turns the limit is the end of the audio, so 5040 becomes 5000.
    const auto whole = align::recognize_turns(overrunning, samples, {}, [](float) {});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->words, (std::vector<Word>{{"x", 4990, 5000}}));
}

TEST(Segments, PhrasesBreakAtSentencesSpeakersAndPauses) {
    using Speaker = std::optional<std::uint32_t>;
    struct Case {
        const char * name;
        std::vector<Word> words;
        std::vector<Speaker> speakers;
        std::vector<std::string> texts;
    };
    // The limits are tested from both sides. Pauses: 1099 - 100 = 999 ms keeps the phrase, 2200 -
    // 1200 = 1000 ms ends it. Length: a to c spans exactly 15 000 ms and stays whole, while d
    // would stretch it to 15 600 and starts a new phrase, although its pause is only 500 ms.
    const Case cases[] = {
        {"a full stop inside closing quotes ends a sentence",
         {{"конец.\"", 0, 100}, {"новое", 200, 300}, {"(да.)»", 400, 500}, {"ещё", 600, 700}},
         {0, 0, 0, 0}, {"конец.\"", "новое (да.)»", "ещё"}},
        {"a comma or a lone quote does not", {{"так,", 0, 100}, {"\"", 200, 300}, {"дальше", 400, 500}}, {0, 0, 0},
         {"так, \" дальше"}},
        {"other sentence ends", {{"да!", 0, 1}, {"нет?", 2, 3}, {"ну…", 4, 5}, {"и", 6, 7}}, {0, 0, 0, 0},
         {"да!", "нет?", "ну…", "и"}},
        {"a 999 ms pause stays, 1000 ms breaks", {{"a", 0, 100}, {"b", 1099, 1200}, {"c", 2200, 2300}}, {0, 0, 0},
         {"a b", "c"}},
        {"a new speaker breaks; none and none stay", {{"a", 0, 1}, {"b", 2, 3}, {"c", 4, 5}, {"d", 6, 7}},
         {0, 1, std::nullopt, std::nullopt}, {"a", "b", "c d"}},
        {"no phrase longer than 15 s", {{"a", 0, 500}, {"b", 900, 14'000}, {"c", 14'500, 15'000}, {"d", 15'500, 15'600}},
         {0, 0, 0, 0}, {"a b c", "d"}},
        {"words beyond the speakers are ignored", {{"a", 0, 1}, {"b", 2, 3}}, {0}, {"a"}},
    };
    for (const Case & c : cases) {
        std::vector<std::string> texts;
        for (const auto & segment : align::segments(c.words, c.speakers)) texts.push_back(segment.text);
        EXPECT_EQ(texts, c.texts) << c.name;
    }
    // The second word ends at 400, inside the first. The phrase must keep the latest end seen,
    // 900, and not take the end of its last word.
    const auto phrase = align::segments({{"a", 100, 900}, {"b", 300, 400}}, {2, 2});
    EXPECT_EQ(phrase, (std::vector<orvel::Segment>{{100, 900, 2, "a b"}}));  // the end never shrinks
}

}  // namespace
