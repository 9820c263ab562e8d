// Live recognition: what a step commits, where it cuts, silence, calls and failures.
#include "core/live.h"

#include "scripted.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using orvel::Live;
using orvel::Segment;
using orvel::Word;
using orvel::live::Track;
using orvel::test::noise;
using orvel::test::ScriptedRecognizer;
using Segments = std::vector<Segment>;
using Words = std::vector<Word>;

// Feeds generated sound to Track and Live, scripts what the recognizer answers, and checks what is
// committed, what stays draft and how much sound is left. Scripted word times count from the front
// of the buffer and results from the start of the stream; a track's offset is the difference.
// Answers are taken in the order they were queued. In a call the far end is recognized before the
// microphone, so its answer is queued first, and silence takes no answer. Each step starts from
// what earlier steps cut, so pushes, answers and steps must keep their order.
constexpr std::size_t ms = 16;  // samples

// Turns times counted from the buffer's front into stream times: with by = 5000, a word at 200 to
// 700 becomes 5200 to 5700. The list is taken by value, so the caller's script stays as it was.
Words shifted(Words words, std::int64_t by) {
    for (Word & w : words) {
        w.start += by;
        w.end += by;
    }
    return words;
}

TEST(Track, WhatAStepCommitsAndWhereItCuts) {
    struct Case {
        const char * name;
        std::size_t buffer_ms;
        Words said;
        // How many words from the front of said are committed; the rest must come back as draft.
        std::size_t committed;
        // Milliseconds dropped from the front of the buffer. Keep it no larger than buffer_ms: the
        // size left over is computed in unsigned arithmetic and would wrap.
        std::int64_t cut;
    };
    // In the first row the last word ends at 2100 of 2800 ms, a pause of exactly 700, and the cut
    // is 2100 + 250 = 2350. In a full window of 20000 ms the cut falls in the gap after the last
    // committed word: a gap from 14000 to 14400 is cut in its middle, at 14200.
    const Case cases[] = {
        {"a pause of 700 ms commits everything and cuts 250 ms after the last word", 2800,
         {{"один", 200, 700}, {"два", 800, 2100}}, 2, 2350},
        {"699 ms is no pause: all draft, nothing cut", 2800, {{"один", 200, 700}, {"два", 800, 2101}}, 0, 0},
        {"speech without words keeps its last second", 5000, {}, 0, 4000},
        {"a full window settles up to the last sentence end before the final word", 20000,
         {{"раз", 0, 3000}, {"два.", 3100, 9000}, {"три", 9500, 14000}, {"четыре", 14100, 19800}}, 2, 9250},
        {"a sentence end on the final word alone does not count", 20000,
         {{"раз", 0, 3000}, {"два", 3500, 8000}, {"три.", 8100, 19800}}, 1, 3250},
        {"without a sentence end, before the largest gap, the later of equal ones", 20000,
         {{"раз", 0, 3000}, {"два", 3400, 9000}, {"три", 9100, 14000}, {"четыре", 14400, 19800}}, 3, 14200},
        {"a single word in a full window is committed with the whole window", 20000, {{"слово", 0, 19800}}, 1, 20000},
        {"a buffer beyond the window counts as full", 25000,
         {{"раз", 0, 3000}, {"два.", 3100, 9000}, {"три", 9500, 19600}}, 2, 9250},
        {"a word end past the buffer cuts no more than the buffer holds", 20000,
         {{"раз.", 0, 25000}, {"два", 25000, 26000}}, 1, 20000},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The track starts at 5000 rather than 0, so a result left in buffer time, or shifted
        // twice, fails the comparison.
        Track track(noise(c.buffer_ms * ms, 0.1f, 1), 5000);
        ScriptedRecognizer recognizer;
        recognizer.then(c.said);
        auto words = track.step(recognizer);
        ASSERT_TRUE(words) << words.error().message();
        ASSERT_EQ(recognizer.heard().size(), 1u);
        // One step hands over at most the first 20000 ms; of a 25000 ms buffer the last 5000 wait
        // for a later step.
        EXPECT_EQ(recognizer.heard()[0].size(), std::min<std::size_t>(c.buffer_ms, 20000) * ms);
        const Words all = shifted(c.said, 5000);
        EXPECT_EQ(words->committed, Words(all.begin(), all.begin() + c.committed));
        EXPECT_EQ(words->draft, Words(all.begin() + c.committed, all.end()));
        // The offset moves by exactly what was cut, so the front of the remaining samples keeps
        // its true stream time.
        EXPECT_EQ(track.offset(), 5000 + c.cut);
        EXPECT_EQ(track.samples().size(), (c.buffer_ms - c.cut) * ms);
    }
}

TEST(Live, AMinuteOfSilenceSaysNothingAndKeepsOneSecond) {
    // Just below the silence threshold.
    std::vector<float> hush(1000 * ms);
    // The sign alternates, so the samples are not zero and yet none reaches 0.0001 in size.
    for (std::size_t i = 0; i < hush.size(); ++i) hush[i] = i % 2 ? 0.00009f : -0.00009f;
    Live live(false);
    ScriptedRecognizer recognizer;
    for (int second = 0; second < 60; ++second) {
        live.push(hush);
        auto phrases = live.step(recognizer);
        ASSERT_TRUE(phrases);
        EXPECT_TRUE(phrases->committed.empty());
        EXPECT_TRUE(phrases->draft.empty());
        // The first step has only one second and cuts nothing; each later one sees two seconds and
        // drops the older. Sixty pushes therefore leave the offset at 59 seconds.
        ASSERT_EQ(live.microphone().samples().size(), 1000 * ms);
    }
    EXPECT_TRUE(recognizer.heard().empty());
    EXPECT_EQ(live.microphone().offset(), 59'000);

    // One sample at 0.0001 among thousands of quieter ones is enough for the buffer to go to the
    // recognizer.
    hush[500] = 0.0001f;
    live.push(hush);
    ASSERT_TRUE(live.step(recognizer));
    EXPECT_EQ(recognizer.heard().size(), 1u);
}

TEST(Live, SpeechIsDraftUntilAPauseCommitsIt) {
    Live live(false);
    ScriptedRecognizer recognizer;
    live.push(noise(2000 * ms, 0.1f, 2));
    // The last word ends 100 ms before the end of the 2000 ms buffer, short of the 700 ms pause,
    // so both words stay draft.
    recognizer.then({{"один", 200, 700}, {"два", 800, 1900}});
    auto first = live.step(recognizer);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->committed.empty());
    EXPECT_EQ(first->draft, (Segments{{200, 1900, std::nullopt, "один два"}}));

    live.push(std::vector<float>(800 * ms, 0.0f));
    // The buffer is now 2800 ms long and the last word ends at 2000, so a pause of 800 ms commits.
    // The word's end also moved from 1900 to 2000: the new answer replaces the old draft.
    recognizer.then({{"один", 200, 700}, {"два", 800, 2000}});
    auto second = live.step(recognizer);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->committed, (Segments{{200, 2000, std::nullopt, "один два"}}));
    EXPECT_TRUE(second->draft.empty());
    // The undecided audio was heard again from the same front.
    ASSERT_EQ(recognizer.heard().size(), 2u);
    // Only the length of the first hearing is compared, because the second is 800 ms longer.
    EXPECT_TRUE(std::equal(recognizer.heard()[0].begin(), recognizer.heard()[0].end(), recognizer.heard()[1].begin()));
    // The cut is 2000 + 250 = 2250, which leaves 550 of the 2800 ms.
    EXPECT_EQ(live.microphone().offset(), 2250);
    EXPECT_EQ(live.microphone().samples().size(), 550 * ms);
}

TEST(Live, ARecognitionErrorLeavesTheTrackForTheNextStep) {
    Live live(false);
    live.push(noise(3000 * ms, 0.1f, 3));
    ScriptedRecognizer recognizer;
    recognizer.then({{"раз", 100, 500}});
    // This step commits the word ending at 500 and cuts at 750, so the failure below meets a track
    // whose offset is no longer zero.
    ASSERT_TRUE(live.step(recognizer));
    // Copied, so that the comparison after the failed step is with the old samples and not with
    // the track's current ones.
    const std::vector<float> before = live.microphone().samples();
    const std::int64_t offset = live.microphone().offset();

    recognizer.fail("распознавание: сбой");
    auto failed = live.step(recognizer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "распознавание: сбой");
    EXPECT_EQ(live.microphone().samples(), before);
    EXPECT_EQ(live.microphone().offset(), offset);

    recognizer.then({{"два", 100, 600}});
    auto again = live.step(recognizer);
    ASSERT_TRUE(again);
    // With the offset at 750 the word lands at 850 to 1350, which shows that the failed step did
    // not move the front.
    EXPECT_EQ(again->committed, (Segments{{offset + 100, offset + 600, std::nullopt, "два"}}));
    ASSERT_EQ(recognizer.heard().size(), 3u);
    EXPECT_EQ(recognizer.heard()[1], recognizer.heard()[2]);
}

// Interleaved frames of two tracks.
std::vector<float> frames(const std::vector<float> & microphone, const std::vector<float> & computer) {
    // Both lists must be equally long: the loop runs over the microphone's length and reads the
    // computer's at the same index. The microphone comes first in each frame.
    std::vector<float> out;
    for (std::size_t i = 0; i < microphone.size(); ++i) {
        out.push_back(microphone[i]);
        out.push_back(computer[i]);
    }
    return out;
}

TEST(LiveCall, AFarPhraseTheMicrophoneRepeatsIsShownOnceAsTheFarEnd) {
    Live live(true);
    ScriptedRecognizer recognizer;
    // 3000 ms are 48000 frames, which hold 93 whole blocks of 512. The microphone track gets those
    // 47616 samples less 1600, or 2876 ms.
    live.push(frames(noise(3000 * ms, 0.1f, 4), noise(3000 * ms, 0.1f, 5)));
    // The microphone lags behind the canceller's blocks and delay.
    ASSERT_EQ(live.microphone().samples().size(), 93u * 512 - 1600);
    ASSERT_EQ(live.computer().samples().size(), 3000 * ms);
    recognizer.then({{"Привет,", 500, 900}, {"как", 1000, 1200}, {"дела?", 1300, 1600}});  // far end first
    // The same words 200 ms later, differing in capitals and punctuation, which must not stop them
    // from matching.
    recognizer.then({{"привет", 700, 1100}, {"как", 1200, 1400}, {"дела", 1500, 1800}});
    auto committed = live.step(recognizer);
    ASSERT_TRUE(committed) << committed.error().message();
    // Speaker 1 is the far end, and its spelling is the one kept.
    EXPECT_EQ(committed->committed, (Segments{{500, 1600, 1, "Привет, как дела?"}}));
    EXPECT_TRUE(committed->draft.empty());
    ASSERT_EQ(recognizer.heard().size(), 2u);
    EXPECT_EQ(recognizer.heard()[0].size(), 3000 * ms);

    // Drafts of both ends are checked against each other as well.
    live.push(frames(noise(2000 * ms, 0.1f, 6), noise(2000 * ms, 0.1f, 7)));
    const std::int64_t far = live.computer().offset(), near = live.microphone().offset();
    recognizer.then({{"Хорошо", 2000, 2800}});
    // Written in stream time less the microphone's own offset, since the two tracks were cut at
    // different places. The word falls at 4050, 200 ms after the far one at 3850; the last check
    // of the test confirms that 3850.
    recognizer.then({{"хорошо", 3850 + 200 - near, 4650 + 200 - near}});
    auto draft = live.step(recognizer);
    ASSERT_TRUE(draft);
    EXPECT_TRUE(draft->committed.empty());
    EXPECT_EQ(draft->draft, (Segments{{far + 2000, far + 2800, 1, "Хорошо"}}));
    EXPECT_EQ(far + 2000, 3850);
}

TEST(LiveCall, FarWordsAMinuteOldNoLongerSuppressTheMicrophone) {
    struct Case {
        const char * name;
        // Each quiet step moves the far end 19 s on but the microphone only 15 ms, so the far
        // words age while the repeat is still in the microphone's buffer.
        int quiet_steps;  // steps between the far phrase and the microphone's repeat
        bool kept;
    };
    for (const Case c : {Case{"19 s old", 0, false}, Case{"62 s old", 3, true}}) {
        SCOPED_TRACE(c.name);
        Live live(true);
        ScriptedRecognizer recognizer;
        std::vector<float> far = noise(3000 * ms, 0.1f, 8);
        // Silence from 2200 on lets the far phrase, which ends at 2100, commit at once with a cut
        // at 2350. What remains is all silence, so later steps ask the recognizer only about the
        // microphone.
        std::fill(far.begin() + 2200 * ms, far.end(), 0.0f);
        live.push(frames(noise(3000 * ms, 0.1f, 9), far));
        recognizer.then({{"привет", 1000, 1400}, {"как", 1500, 1700}, {"дела", 1800, 2100}});
        // This word ends 76 ms before the end of the microphone's 2876 ms, so there is no pause
        // and nothing is cut.
        recognizer.then({{"ээ", 0, 2800}});  // the microphone holds on, undecided
        ASSERT_TRUE(live.step(recognizer));
        ASSERT_EQ(live.microphone().offset(), 0);

        // A minute more; the far end is silent and moves on 19 s a step, while
        // the microphone settles a few milliseconds of its full window at a time.
        live.push(frames(noise(62'000 * ms, 0.1f, 10), std::vector<float>(62'000 * ms, 0.0f)));
        for (int step = 0; step < c.quiet_steps; ++step) {
            recognizer.then({{"раз.", 0, 10}, {"два", 20, 19900}});
            ASSERT_TRUE(live.step(recognizer));
        }
        const std::int64_t near = live.microphone().offset();
        // The repeat keeps its stream time of 1200 to 2300 however far the quiet steps moved the
        // front: with near = 45 the first word is scripted at 1155.
        recognizer.then({{"привет", 1200 - near, 1600 - near}, {"как", 1700 - near, 1900 - near},
                         {"дела", 2000 - near, 2300 - near}});
        auto phrases = live.step(recognizer);
        ASSERT_TRUE(phrases);
        // If the silent far end had taken an answer, it would have been the one meant for the
        // microphone; an empty queue shows that the answers went where they should.
        EXPECT_EQ(recognizer.left(), 0u);
        EXPECT_EQ(std::count(phrases->committed.begin(), phrases->committed.end(),
                             Segment{1200, 2300, 0, "привет как дела"}),
                  c.kept ? 1 : 0);
    }
}

TEST(LiveCall, AMicrophoneErrorLeavesBothTracksAsTheyWere) {
    Live live(true);
    ScriptedRecognizer recognizer;
    live.push(frames(noise(3000 * ms, 0.1f, 11), noise(3000 * ms, 0.1f, 12)));
    const Words far = {{"алло", 500, 900}};
    recognizer.then(far);
    recognizer.fail("распознавание: сбой");
    auto failed = live.step(recognizer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "распознавание: сбой");
    // The far end was recognized successfully before the microphone failed, yet its cut must not
    // take effect: a step changes both tracks or neither.
    EXPECT_EQ(live.computer().offset(), 0);
    EXPECT_EQ(live.computer().samples().size(), 3000 * ms);
    EXPECT_EQ(live.microphone().offset(), 0);

    // The far end's words are not lost with the failed step, nor given twice.
    recognizer.then(far);
    recognizer.then({});
    auto again = live.step(recognizer);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->committed, (Segments{{500, 900, 1, "алло"}}));
    ASSERT_EQ(recognizer.heard().size(), 4u);
    // Calls alternate between far end and microphone, so 0 and 2 are the far end's two hearings,
    // and 1 and 3 the microphone's.
    EXPECT_EQ(recognizer.heard()[0], recognizer.heard()[2]);
    EXPECT_EQ(recognizer.heard()[1], recognizer.heard()[3]);
}

}  // namespace
