// Cohere v2's long-audio chunker: the single-pass limit, cuts at the quietest
// window before the clip limit, and pieces that cover the input once.
#include "arch/cohere_v2/chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <vector>

namespace transcribe::cohere_v2 {
// Lets gtest print a span in failure messages. It has to sit in ChunkSpan's own namespace, since
// gtest finds it by argument-dependent lookup.
inline void PrintTo(const ChunkSpan & s, std::ostream * os) { *os << "[" << s.begin << ", " << s.end << ")"; }
}  // namespace transcribe::cohere_v2

namespace {

namespace cv = transcribe::cohere_v2;

// 10 s clips at 100 Hz searched over their last 2 s in windows of 10 samples.
cv::ChunkerParams params(float clip = 10.0f, float overlap = 2.0f, int32_t window = 10) {
    // By default a clip is 1000 samples and the overlap 200, so a piece starting at h is searched
    // for its cut in [h + 800, h + 1000).
    return {100, clip, overlap, window};
}

// Every sample lies between 0.4 and 0.6, so a stretch filled with 0.3 or less is quieter than any
// untouched window.
std::vector<float> loud(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.5f + 0.1f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    return s;
}

// Each piece must begin where the one before ended, which rules out gaps and overlaps, and must
// hold at least one sample. The last must end at n.
void expect_cover(const std::vector<cv::ChunkSpan> & pieces, uint64_t n) {
    uint64_t at = 0;
    for (const cv::ChunkSpan & p : pieces) {
        EXPECT_EQ(p.begin, at);
        EXPECT_LT(p.begin, p.end);
        at = p.end;
    }
    EXPECT_EQ(at, n);
}

TEST(CohereV2Chunker, SinglePassLimit) {
    EXPECT_TRUE(cv::fits_single_pass(800, params()));   // exactly clip - overlap
    EXPECT_FALSE(cv::fits_single_pass(801, params()));
    EXPECT_TRUE(cv::fits_single_pass(0, params(1.0f, 2.0f)));  // a negative limit counts as 0
    EXPECT_FALSE(cv::fits_single_pass(1, params(1.0f, 2.0f)));
    // A NaN clip length gives no usable limit, so even one sample does not fit.
    EXPECT_FALSE(cv::fits_single_pass(1, params(NAN, 2.0f)));
    // One sample past the limit but within one clip: one piece.
    const std::vector<float> s = loud(801);
    EXPECT_EQ(cv::split_audio_chunks_energy(s.data(), 801, params()), (std::vector<cv::ChunkSpan>{{0, 801}}));
}

TEST(CohereV2Chunker, CutsTable) {
    struct Case {
        const char * what;
        size_t n;
        cv::ChunkerParams p;
        std::function<void(std::vector<float> &)> edit;
        std::vector<cv::ChunkSpan> pieces;
    };
    // Two rows traced: in silence the first cut falls at 800, the next piece searches [1600, 1800)
    // and cuts at 1600, and the 900 samples left fit one clip. With an overlap of 0.1 s the region
    // is [990, 1000), no longer than the window of 10, so the cut is its middle, 995.
    const std::vector<Case> cases = {
        {"silence: the first window of the region, u = h + L - G", 2500, params(),
         [](std::vector<float> & s) { std::fill(s.begin(), s.end(), 0.0f); }, {{0, 800}, {800, 1600}, {1600, 2500}}},
        {"the quietest window", 1500, params(),
         [](std::vector<float> & s) { std::fill(s.begin() + 930, s.begin() + 940, 0.01f); }, {{0, 930}, {930, 1500}}},
        {"equal levels: the earliest", 1500, params(),
         [](std::vector<float> & s) {
             std::fill(s.begin() + 850, s.begin() + 860, 0.0f);
             std::fill(s.begin() + 950, s.begin() + 960, 0.0f);
         },
         {{0, 850}, {850, 1500}}},
        {"a window ending at the region's end is not examined", 1500, params(),
         [](std::vector<float> & s) {
             // This stretch is the quietest of all, so it would take the cut if its window were
             // examined. The 0.2 stretch at 900 wins instead.
             std::fill(s.begin() + 990, s.begin() + 1000, 0.0f);
             std::fill(s.begin() + 900, s.begin() + 910, 0.2f);
         },
         {{0, 900}, {900, 1500}}},
        {"NaN never wins", 1500, params(),
         [](std::vector<float> & s) {
             // The order matters: the second fill writes real levels over part of the NaN stretch,
             // leaving one window in the region that can be compared.
             std::fill(s.begin() + 800, s.end(), NAN);
             std::fill(s.begin() + 870, s.begin() + 880, 0.3f);
         },
         {{0, 870}, {870, 1500}}},
        {"no window wins: the region's start", 1500, params(),
         [](std::vector<float> & s) { std::fill(s.begin() + 800, s.begin() + 1000, NAN); }, {{0, 800}, {800, 1500}}},
        {"a region no longer than a window: its middle", 1500, params(10.0f, 0.1f, 10), {}, {{0, 995}, {995, 1500}}},
        {"overlap >= clip searches whole pieces", 150, params(1.0f, 1.5f, 10),
         [](std::vector<float> & s) { std::fill(s.begin() + 60, s.begin() + 70, 0.0f); }, {{0, 60}, {60, 150}}},
    };
    for (const Case & c : cases) {
        std::vector<float> s = loud(c.n);
        // A row with nothing to edit holds an empty std::function, and calling that would throw.
        if (c.edit) c.edit(s);
        const std::vector<cv::ChunkSpan> pieces = cv::split_audio_chunks_energy(s.data(), c.n, c.p);
        EXPECT_EQ(pieces, c.pieces) << c.what;
        expect_cover(pieces, c.n);
    }
}

// The quietest window at the piece's own start: a one-sample piece (the run skips it).
TEST(CohereV2Chunker, QuietStartGivesOneSamplePieces) {
    // The overlap exceeds the clip, so the search covers the whole piece and finds the silence at
    // its first sample. A cut there would leave an empty piece and no progress, so the piece gets
    // one sample: [0, 1), then [1, 2) while the start is still quiet.
    std::vector<float> s = loud(150);
    std::fill(s.begin(), s.begin() + 10, 0.0f);
    const std::vector<cv::ChunkSpan> pieces = cv::split_audio_chunks_energy(s.data(), 150, params(1.0f, 2.0f, 10));
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (cv::ChunkSpan{0, 1}));
    EXPECT_EQ(pieces[1], (cv::ChunkSpan{1, 2}));
    expect_cover(pieces, 150);
}

TEST(CohereV2Chunker, PiecesCoverLongInputsOnce) {
    // 1000 samples are exactly one clip and 1001 the first length that needs a cut.
    for (const size_t n : {size_t{1}, size_t{1000}, size_t{1001}, size_t{12345}}) {
        const std::vector<float> s = loud(n);
        const std::vector<cv::ChunkSpan> pieces = cv::split_audio_chunks_energy(s.data(), n, params());
        expect_cover(pieces, n);
        for (const cv::ChunkSpan & p : pieces) EXPECT_LE(p.end - p.begin, 1000u);
    }
}

}  // namespace
