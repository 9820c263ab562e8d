// A call's two tracks into one transcript: who is who, repeats of the far end, progress, names.
#include "core/call.h"

#include "scripted.h"
#include "support/printers.h"

#include <gtest/gtest.h>

namespace {

using orvel::Segment;
using orvel::SpeakerSpan;
using orvel::Word;
using orvel::test::noise;
using orvel::test::ScriptedDiarizer;
using orvel::test::ScriptedRecognizer;
using Segments = std::vector<Segment>;
using Spans = std::vector<SpeakerSpan>;
namespace call = orvel::call;

TEST(Listen, MicrophoneTurnsAreSpeakerZeroAndFarTurnsCountFromOne) {
    const auto microphone = noise(10 * 16000, 0.1f, 1);
    const std::vector<float> computer(10 * 16000, 0.0f);
    // The scripted answers are handed out in the order of the calls, so they must be queued far
    // end first and microphone second.
    ScriptedDiarizer diarizer;
    diarizer.then({{1000, 3000, 0}, {3100, 5000, 1}, {8000, 9000, 0}});  // far end
    diarizer.then({{500, 2000, 3}, {6000, 7000, 5}});                      // cleaned microphone

    auto speech = call::listen(diarizer, microphone, computer);
    ASSERT_TRUE(speech) << speech.error().message();
    // A silent far end leaves the microphone as it was, and that is what gets diarised.
    EXPECT_EQ(speech->microphone, microphone);
    // The size is asserted before indexing. The order of the entries proves that the far end is
    // diarised before the microphone.
    ASSERT_EQ(diarizer.heard().size(), 2u);
    EXPECT_EQ(diarizer.heard()[0], computer);
    EXPECT_EQ(diarizer.heard()[1], microphone);
    // Far speakers are raised by one, as 0 is kept for the microphone. The turns are islands with
    // 400 ms of margin: 1000 becomes 600, the boundary is (3000 + 3100) / 2 = 3050, and the pause
    // from 5000 to 8000 starts a new island at 7600.
    EXPECT_EQ(speech->far_turns, (Spans{{600, 3050, 1}, {3050, 5400, 2}, {7600, 9400, 1}}));
    // The diarizer's labels 3 and 5 are both replaced by 0: whoever is heard on the microphone
    // counts as one speaker.
    EXPECT_EQ(speech->microphone_turns, (Spans{{100, 2400, 0}, {5600, 7400, 0}}));
}

TEST(Listen, DiarisationErrorsPassUp) {
    const std::vector<float> track(16000, 0.1f);
    // The failure is placed on the first or the second diarisation. When the far end fails, the
    // single heard track shows that the microphone is not tried any more.
    for (const bool far_fails : {true, false}) {
        ScriptedDiarizer diarizer;
        if (far_fails) {
            diarizer.fail("диаризация: far");
        } else {
            diarizer.then({{0, 500, 0}});
            diarizer.fail("диаризация: near");
        }
        auto speech = call::listen(diarizer, track, track);
        ASSERT_FALSE(speech);
        EXPECT_EQ(speech.error().message(), far_fails ? "диаризация: far" : "диаризация: near");
        EXPECT_EQ(diarizer.heard().size(), far_fails ? 1u : 2u);
    }
}

// Keeps the result together with each progress value reported on the way to it, for failed calls
// as well.
struct Recognized {
    orvel::Result<Segments> segments;
    std::vector<float> progress;
};

Recognized recognize(ScriptedRecognizer & recognizer, const call::Speech & speech, const std::vector<float> & computer) {
    Recognized out;
    out.segments = call::recognize(recognizer, speech, computer, [&](float f) { out.progress.push_back(f); });
    return out;
}

TEST(Recognize, MergesBothEndsAndDropsWhatTheMicrophoneRepeats) {
    call::Speech speech;
    // The three far turns and the one microphone turn below take one scripted answer each, in that
    // order. An answer that is missing or out of place would shift all the later ones.
    speech.microphone = std::vector<float>(12 * 16000, 0.1f);
    speech.far_turns = {{0, 2000, 1}, {2000, 3000, 2}, {9000, 12000, 1}};  // 6 s
    speech.microphone_turns = {{8000, 12000, 0}};                          // 4 s
    const std::vector<float> computer(12 * 16000, 0.2f);
    ScriptedRecognizer recognizer;
    // Times within each part.
    recognizer.then({{"Добрый", 100, 500}, {"день.", 600, 1000}});
    // This answer belongs to the far turn that starts at 2000, so the word appears at 2200 in the
    // transcript.
    recognizer.then({{"Алло?", 200, 600}});
    recognizer.then({{"Слышно", 0, 400}, {"меня", 500, 900}});
    // The microphone says something of its own, then the far end's last words again 300 ms later.
    recognizer.then({{"да", 100, 400}, {"слышно", 1300, 1700}, {"меня", 1800, 2200}});

    const Recognized got = recognize(recognizer, speech, computer);
    ASSERT_TRUE(got.segments) << got.segments.error().message();
    // Segments from both ends are merged by start time. The microphone part starts at 8000, which
    // puts its repeated words at 9300 and 9800, against 9000 and 9500 on the far end. Both are
    // dropped although the first differs in letter case, and "да" at 8100 stays because the far
    // end has no such word.
    EXPECT_EQ(*got.segments, (Segments{{100, 1000, 1, "Добрый день."},
                                       {2200, 2600, 2, "Алло?"},
                                       {8100, 8400, 0, "да"},
                                       {9000, 9900, 1, "Слышно меня"}}));
    // Far parts first, then the microphone's; the far end has 6 of the 10 s of turns.
    ASSERT_EQ(recognizer.heard().size(), 4u);
    // The recognizer gets only the samples of a turn: 2000 ms at 16 samples per millisecond.
    EXPECT_EQ(recognizer.heard()[0].size(), 2000u * 16);
    EXPECT_EQ(recognizer.heard()[3].size(), 4000u * 16);
    ASSERT_EQ(got.progress.size(), 4u);
    EXPECT_TRUE(std::is_sorted(got.progress.begin(), got.progress.end()));
    EXPECT_FLOAT_EQ(got.progress[2], 0.6f);
    EXPECT_FLOAT_EQ(got.progress.back(), 1.0f);
}

TEST(Recognize, OnEqualTimesTheFarPhraseComesFirst) {
    call::Speech speech;
    speech.microphone = std::vector<float>(4 * 16000, 0.1f);
    speech.far_turns = {{0, 2000, 1}};
    speech.microphone_turns = {{0, 2000, 0}};
    ScriptedRecognizer recognizer;
    // The two words share their times but not their text, so neither is dropped as a repeat and
    // only the order is decided.
    recognizer.then({{"вечер", 100, 900}});
    recognizer.then({{"утро", 100, 900}});
    const Recognized got = recognize(recognizer, speech, std::vector<float>(4 * 16000, 0.2f));
    ASSERT_TRUE(got.segments);
    EXPECT_EQ(*got.segments, (Segments{{100, 900, 1, "вечер"}, {100, 900, 0, "утро"}}));
}

TEST(Recognize, OnlyTheMicrophoneSpeaks) {
    call::Speech speech;
    speech.microphone = std::vector<float>(6 * 16000, 0.1f);
    // The two turns are recognised separately, and the second word is moved by 3000 to 3100. The
    // pause between the words is then 2600 ms, so they stay two segments although the speaker is
    // the same.
    speech.microphone_turns = {{0, 3000, 0}, {3000, 6000, 0}};
    ScriptedRecognizer recognizer;
    recognizer.then({{"раз", 100, 500}});
    recognizer.then({{"два", 100, 500}});
    const Recognized got = recognize(recognizer, speech, std::vector<float>(6 * 16000, 0.0f));
    ASSERT_TRUE(got.segments);
    EXPECT_EQ(*got.segments, (Segments{{100, 500, 0, "раз"}, {3100, 3500, 0, "два"}}));
    // With no far turns the microphone's 6 s are the whole of the work, so each 3 s turn adds one
    // half.
    EXPECT_EQ(got.progress, (std::vector<float>{0.5f, 1.0f}));
    // The far speaker is named even though no segment belongs to them.
    EXPECT_EQ(call::names(*got.segments), (orvel::Speakers{{0, "Я"}, {1, "Собеседник"}}));
}

TEST(Recognize, TwoSilentTracksGiveAnEmptyTranscript) {
    const std::vector<float> silence(5 * 16000, 0.0f);
    ScriptedDiarizer diarizer;  // finds no speech on either track
    auto speech = call::listen(diarizer, silence, silence);
    ASSERT_TRUE(speech);
    // The recognizer has no answers queued. With no turns on either track it must not be called at
    // all, and an empty transcript is a success, not an error.
    ScriptedRecognizer recognizer;
    const Recognized got = recognize(recognizer, *speech, silence);
    ASSERT_TRUE(got.segments);
    EXPECT_TRUE(got.segments->empty());
    EXPECT_TRUE(recognizer.heard().empty());
}

TEST(Recognize, EitherPassFailsTheCall) {
    call::Speech speech;
    speech.microphone = std::vector<float>(4 * 16000, 0.1f);
    speech.far_turns = {{0, 2000, 1}};
    speech.microphone_turns = {{2000, 4000, 0}};
    for (const bool far_fails : {true, false}) {
        ScriptedRecognizer recognizer;
        // The queued answer lets the far part succeed, so the failure falls on the microphone
        // part. In both cases the error replaces the whole result; segments already recognised are
        // not returned.
        if (!far_fails) recognizer.then({{"алло", 0, 300}});
        recognizer.fail("распознавание: сбой");
        const Recognized got = recognize(recognizer, speech, std::vector<float>(4 * 16000, 0.2f));
        ASSERT_FALSE(got.segments);
        EXPECT_EQ(got.segments.error().message(), "распознавание: сбой");
        EXPECT_EQ(recognizer.heard().size(), far_fails ? 1u : 2u);
    }
}

TEST(Names, OfACall) {
    // Builds one segment for each given speaker. Times and text are the same throughout, since
    // only the speaker numbers should affect the names.
    const auto of = [](std::initializer_list<std::optional<std::uint32_t>> speakers) {
        Segments segments;
        for (auto speaker : speakers) segments.push_back({0, 100, speaker, "текст"});
        return call::names(segments);
    };
    using S = orvel::Speakers;
    EXPECT_EQ(of({}), (S{{0, "Я"}, {1, "Собеседник"}}));
    EXPECT_EQ(of({std::nullopt}), (S{{0, "Я"}, {1, "Собеседник"}}));
    EXPECT_EQ(of({0}), (S{{0, "Я"}, {1, "Собеседник"}}));
    EXPECT_EQ(of({0, 1, 1}), (S{{0, "Я"}, {1, "Собеседник"}}));
    // Once a far speaker above 1 appears, the far names get numbers. The order of the segments
    // does not matter.
    EXPECT_EQ(of({3, 0, 1, 2}), (S{{0, "Я"}, {1, "Собеседник 1"}, {2, "Собеседник 2"}, {3, "Собеседник 3"}}));
    // The highest number decides, not how many speakers occur: 2 alone also brings in a name for
    // 1.
    EXPECT_EQ(of({2}), (S{{0, "Я"}, {1, "Собеседник 1"}, {2, "Собеседник 2"}}));
}

}  // namespace
