// The long-form cutter of the Parakeet family: scan blocks, speech regions,
// pauses and cuts, over scan callbacks that stand in for the head.
#include "arch/parakeet/longform.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

namespace lf = transcribe::parakeet::longform;

// The sample rate stays at its default, which the expected counts put at 16000 Hz: 30 s is 480000
// samples. A minimum speech length of 0 keeps even one-frame regions unless a test raises it.
lf::Params params(double max_segment, double scan_block, double min_segment = 1.0, double min_pause = 0.2) {
    lf::Params p;
    p.speech_threshold = 0.5f;
    p.min_speech_seconds = 0.0;
    p.min_gap_seconds = 0.1;
    p.max_segment_seconds = max_segment;
    p.min_segment_seconds = min_segment;
    p.min_pause_seconds = min_pause;
    p.scan_block_seconds = scan_block;
    return p;
}

// A scan that finds the given speech (seconds from the start of the audio)
// inside each block, and records the blocks.
struct Speech {
    std::vector<lf::Region> regions;
    std::vector<lf::Segment> blocks;

    // The lambda holds a pointer to this object and a copy of the parameters, so the Speech must
    // outlive the scan. Blocks pile up across calls, which lets a test check what was scanned and
    // in which order.
    lf::Scan scan(const lf::Params & p) {
        return [this, p](int64_t first, int64_t count, std::vector<lf::Region> & out) {
            blocks.push_back({first, count});
            out.clear();
            const double a = first / double(p.sample_rate), b = (first + count) / double(p.sample_rate);
            // Regions are clipped to the block and given relative to its start: speech at 20 to 45
            // s in a block from 30 to 60 s comes out as 0 to 15 s. The strict comparisons leave
            // out a region that only touches an edge, which would have no length.
            for (const lf::Region & r : regions)
                if (r.second > a && r.first < b) out.emplace_back(std::max(r.first, a) - a, std::min(r.second, b) - a);
            return TRANSCRIBE_OK;
        };
    }
};

std::vector<std::pair<int64_t, int64_t>> pairs(const std::vector<lf::Segment> & segments) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const lf::Segment & s : segments) out.emplace_back(s.first, s.count);
    return out;
}

TEST(ParakeetLongform, OneSegmentUpToTheMaximumAndNothingScanned) {
    const lf::Params p = params(30.0, 30.0);
    EXPECT_EQ(lf::samples_of(30.0, p), 480000);
    EXPECT_TRUE(lf::fits_one_segment(480000, p));
    EXPECT_FALSE(lf::fits_one_segment(480001, p));
    Speech speech;
    std::vector<lf::Segment> out;
    ASSERT_EQ(lf::pause_segments(480000, p, speech.scan(p), out), TRANSCRIBE_OK);
    EXPECT_EQ(pairs(out), (std::vector<std::pair<int64_t, int64_t>>{{0, 480000}}));
    EXPECT_TRUE(speech.blocks.empty());
    // The vector still holds the segment from the call above, so an empty result also shows that
    // old contents are cleared.
    ASSERT_EQ(lf::pause_segments(0, p, speech.scan(p), out), TRANSCRIBE_OK);
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetLongform, TheLastBlockIsNeverShorterThanTheFloor) {
    const lf::Params p = params(30.0, 120.0);
    Speech speech;
    speech.regions = {{0.0, 121.0}};
    std::vector<lf::Segment> out;
    // A full first block of 1920000 samples would leave only 4800, or 0.3 s. The first block gives
    // up 3200 samples so that the last one has 8000, or 0.5 s.
    ASSERT_EQ(lf::pause_segments(1924800, p, speech.scan(p), out), TRANSCRIBE_OK);  // 120.3 s
    EXPECT_EQ(pairs(speech.blocks), (std::vector<std::pair<int64_t, int64_t>>{{0, 1916800}, {1916800, 8000}}));
}

TEST(ParakeetLongform, SpeechRegionsMergeShortGapsThenDropShortRegions) {
    // Each probability covers 0.08 s. Frames 0 and 1 give speech from 0 to 0.16 s, frame 2 is a
    // gap of 0.08 s, and frame 3 gives 0.24 to 0.32 s.
    const float probs[] = {0.6f, 0.6f, 0.2f, 0.6f};
    struct Case {
        double min_gap, min_speech;
        std::vector<lf::Region> want;
    };
    // A minimum gap of 0.1 s closes the 0.08 s gap, while 0.05 s leaves it open. In the third case
    // the second region, 0.08 s long, falls under the 0.1 s speech minimum and is dropped.
    const Case cases[] = {
        {0.1, 0.0, {{0.0, 0.32}}},
        {0.05, 0.0, {{0.0, 0.16}, {0.24, 0.32}}},
        {0.05, 0.1, {{0.0, 0.16}}},
    };
    for (const Case & c : cases) {
        lf::Params p = params(30.0, 30.0);
        p.min_gap_seconds = c.min_gap;
        p.min_speech_seconds = c.min_speech;
        const std::vector<lf::Region> got = lf::speech_regions(probs, 4, p);
        ASSERT_EQ(got.size(), c.want.size()) << c.min_gap << " " << c.min_speech;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, c.want[i].first, 1e-12);
            EXPECT_NEAR(got[i].second, c.want[i].second, 1e-12);
        }
    }
    // A NaN compares false with the threshold, so it must count as silence and split the speech.
    // With a minimum gap of 0 nothing joins the two sides again.
    const float nan_frame[] = {0.6f, std::numeric_limits<float>::quiet_NaN(), 0.7f};
    lf::Params p = params(30.0, 30.0);
    p.min_gap_seconds = 0.0;
    EXPECT_EQ(lf::speech_regions(nan_frame, 3, p).size(), 2u);
}

TEST(ParakeetLongform, PausesOfExactlyTheMinimumCount) {
    const lf::Params p = params(30.0, 30.0, 1.0, 0.2);
    // The regions are out of order on purpose. Sorted, they leave gaps of 0.2 s, 0.1 s and a tail
    // of 0.2 s, and the middle one is too short. In doubles 1.2 - 1.0 comes out just below 0.2, so
    // a bare comparison with the minimum would lose the first pause.
    const std::vector<lf::Region> got = lf::pauses_from_speech({{1.2, 2.0}, {0.0, 1.0}, {2.1, 3.0}}, 3.2, p);
    const std::vector<lf::Region> want = {{1.0, 1.2}, {3.0, 3.2}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].first, want[i].first);
        EXPECT_DOUBLE_EQ(got[i].second, want[i].second);
    }
    // Without speech the whole audio is one pause, held to the same minimum: 0.5 s passes, 0.1 s
    // does not.
    EXPECT_EQ(lf::pauses_from_speech({}, 0.5, p).size(), 1u);
    EXPECT_TRUE(lf::pauses_from_speech({}, 0.1, p).empty());
}

TEST(ParakeetLongform, CutsAtPausesOrAtTheMaximum) {
    struct Case {
        const char * name;
        int64_t samples;
        std::vector<lf::Region> speech;
        std::vector<std::pair<int64_t, int64_t>> want;
    };
    // The pause from 20 to 21 s is cut at 20.5 s, sample 328000. Silence up to 35 s is cut at its
    // middle, 17.5 s or sample 280000, though it crosses the block edge at 30 s; the piece before
    // the cut has no speech and is dropped. A tail after a cut needs at least 320 samples.
    const Case cases[] = {
        {"continuous_45_s", 720000, {{0.0, 45.0}}, {{0, 480000}, {480000, 240000}}},
        {"pause_midpoint_in_range", 720000, {{0.0, 20.0}, {21.0, 45.0}}, {{0, 328000}, {328000, 392000}}},
        {"leading_silence_dropped", 720000, {{35.0, 45.0}}, {{280000, 440000}}},
        {"no_speech_no_piece", 720000, {}, {}},
        {"remainder_of_319_dropped", 480319, {{0.0, 31.0}}, {{0, 480000}}},
        {"remainder_of_320_kept", 480320, {{0.0, 31.0}}, {{0, 480000}, {480000, 320}}},
    };
    for (const Case & c : cases) {
        const lf::Params p = params(30.0, 30.0);
        Speech speech;
        speech.regions = c.speech;
        std::vector<lf::Segment> out;
        ASSERT_EQ(lf::pause_segments(c.samples, p, speech.scan(p), out), TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(pairs(out), c.want) << c.name;
    }
}

TEST(ParakeetLongform, ACutOfNoSamplesFallsBackToTheMaximum) {
    // A minimum segment and pause of 0 put a zero-length pause, and the cut, at 0.
    const lf::Params p = params(10.0, 20.0, 0.0, 0.0);
    Speech speech;
    speech.regions = {{0.0, 25.0}};
    std::vector<lf::Segment> out;
    // Taking the cut at 0 would give an empty piece and never move forward. The 25 s are cut at
    // the 10 s maximum instead, into 10, 10 and 5 s.
    ASSERT_EQ(lf::pause_segments(400000, p, speech.scan(p), out), TRANSCRIBE_OK);
    EXPECT_EQ(pairs(out), (std::vector<std::pair<int64_t, int64_t>>{{0, 160000}, {160000, 160000}, {320000, 80000}}));
}

TEST(ParakeetLongform, AScanFailureStopsWithWhatWasCut) {
    const lf::Params p = params(30.0, 30.0);
    int calls = 0;
    const lf::Scan failing = [&](int64_t, int64_t, std::vector<lf::Region> & out) {
        out = {{0.0, 30.0}};
        return ++calls == 2 ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK;
    };
    std::vector<lf::Segment> out;
    // The 75 s need more than one block. The first is all speech and yields no segment before the
    // second scan fails, so the output is empty, and the count of 2 shows that the failed scan is
    // neither retried nor followed by another.
    EXPECT_EQ(lf::pause_segments(1200000, p, failing, out), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(out.empty());
}

}  // namespace
