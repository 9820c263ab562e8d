// Cohere v2 word times: the CTC label text of a transcript, the forced
// alignment against a brute-force best path, its failure texts, the boundary
// placement, and SLEEF's functions as the aligner uses them.
#include "arch/cohere_v2/alignment.h"
#include "arch/cohere_v2/ctc_text.h"
#include "cohere_v2_fixture.h"

#include <gtest/gtest.h>
#include <sleef.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using namespace orvel::test;
namespace cv = transcribe::cohere_v2;
namespace kit = orvel::test::cohere_v2;

const std::string M = "\xE2\x96\x81";

std::vector<int32_t> labels_of(const cv::TextProcessor & t, const std::string & normalised) {
    std::vector<int32_t> out;
    for (const int32_t id : t.encode(normalised)) {
        if (t.token_to_label[static_cast<size_t>(id)] >= 0) out.push_back(t.token_to_label[static_cast<size_t>(id)]);
    }
    return out;
}

TEST(CohereV2CtcText, WordsAndLabelsTable) {
    CohereV2Loaded m(kit::Spec{}, true);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const cv::TextProcessor & t = m.text();
    struct Word {
        std::string text, normalised;
    };
    struct Case {
        std::string transcript, language;
        std::vector<Word> words;
        bool foreign;
    };
    for (const Case & c : std::vector<Case>{
             {"Hello, World!", "en", {{"Hello,", "hello"}, {"World!", "world"}}, false},
             {"Hello - World", "en", {{"Hello", "hello"}, {"-", ""}, {"World", "world"}}, false},
             {"3.5", "en", {{"3.5", "3.5"}}, false},
             {"\xEF\xAC\x81", "en", {{"fi", "fi"}}, false},  // ﬁ, mapped by the character map
             // こん。: a word per token, the leading mark one of them.
             {"\xE3\x81\x93\xE3\x82\x93\xE3\x80\x82", "ja",
              {{"", ""}, {"\xE3\x81\x93", "\xE3\x81\x93"}, {"\xE3\x82\x93", "\xE3\x82\x93"}, {"\xE3\x80\x82", ""}},
              false},
             {"hi \xD0\xB6", "en", {{"hi", "hi"}, {"\xD0\xB6", "\xD0\xB6"}}, true},  // ж has byte tokens only
         }) {
        std::vector<cv::CtcWord> words;
        bool foreign = true;
        cv::map_to_ctc_labels(t, c.transcript, c.language, words, foreign);
        EXPECT_EQ(foreign, c.foreign) << c.transcript;
        ASSERT_EQ(words.size(), c.words.size()) << c.transcript;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text) << c.transcript;
            const std::vector<int32_t> want = c.words[i].normalised.empty() ? std::vector<int32_t>{}
                                                                             : labels_of(t, c.words[i].normalised);
            EXPECT_EQ(words[i].labels, want) << c.transcript << " " << i;
        }
    }
    EXPECT_FALSE(labels_of(t, "hello").empty());
}

TEST(CohereV2CtcText, NormalisationTable) {
    struct Case {
        std::string in;
        bool aware;
        std::string language, out;
    };
    for (const Case & c : std::vector<Case>{
             {"Hello, World!", true, "en", "hello world"},
             {"3.5 a.b 1.", true, "en", "3.5 ab 1"},
             {"\xD9\xA3\xD9\xAB\xD9\xA5", true, "ar", "\xD9\xA3.\xD9\xA5"},  // ٣٫٥: the Arabic separator between digits
             {"x\xC2\xB2.\xE2\x91\xA0", true, "en", "x2.1"},               // x²…①: NFKC digits, then a point between them
             {"  a \t\n b  ", true, "en", "a b"},
             {"a - b", true, "en", "a  b"},  // a dropped dash ends the space run
             {"\xC3\x9F", true, "en", "ss"},
             {"\xEF\xAC\x81X", true, "en", "fix"},  // NFKC before case folding
             {"\xE3\x81\x93. \xE3\x82\x93", true, "ja", "\xE3\x81\x93.\xE3\x82\x93"},
             {"a. b", false, "en", "a.b"},
             {"a\x01" "b\x7F", true, "en", "ab"},
         })
        EXPECT_EQ(cv::normalize_ctc_text(c.in, c.aware, c.language), c.out) << c.in;
}

// All CTC paths of T frames over {blank, labels} that collapse to the labels; the best score.
double brute_force_best(const std::vector<float> & e, int T, int C, const std::vector<int32_t> & y, int blank,
                        std::vector<int32_t> & best_path) {
    std::vector<int32_t> symbols = {blank};
    for (int32_t l : y) symbols.push_back(l);
    double best = -std::numeric_limits<double>::infinity();
    std::vector<int32_t> path(static_cast<size_t>(T));
    const size_t k = symbols.size();
    size_t total = 1;
    for (int t = 0; t < T; ++t) total *= k;
    for (size_t code = 0; code < total; ++code) {
        size_t c = code;
        for (int t = 0; t < T; ++t, c /= k) path[static_cast<size_t>(t)] = symbols[c % k];
        std::vector<int32_t> collapsed;
        for (int t = 0; t < T; ++t) {
            const int32_t s = path[static_cast<size_t>(t)];
            if (s != blank && (t == 0 || s != path[static_cast<size_t>(t - 1)])) collapsed.push_back(s);
        }
        if (collapsed != y) continue;
        double score = 0.0;
        for (int t = 0; t < T; ++t) score += e[static_cast<size_t>(t * C + path[static_cast<size_t>(t)])];
        if (score > best) {
            best = score;
            best_path = path;
        }
    }
    return best;
}

TEST(CohereV2Align, ForcedAlignmentIsTheBestPath) {
    uint32_t seed = 7;
    int cases = 0;
    for (int T = 1; T <= 8; ++T) {
        for (int L = 1; L <= 3; ++L) {
            for (int rep = 0; rep < 6; ++rep) {
                const int C = 4, blank = 3;
                std::vector<int32_t> y;
                for (int i = 0; i < L; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    y.push_back(static_cast<int32_t>((seed >> 16) % 3));
                }
                const std::vector<float> e = seeded(static_cast<size_t>(T * C), seed + 1, 3.0f);
                std::vector<int32_t> path, want;
                const bool ok = cv::forced_align_impl(e.data(), T, C, y, blank, path);
                const double best = brute_force_best(e, T, C, y, blank, want);
                if (std::isinf(best)) {
                    EXPECT_FALSE(ok) << T << " " << L;
                    continue;
                }
                ASSERT_TRUE(ok) << T << " " << L;
                double score = 0.0;
                for (int t = 0; t < T; ++t) score += e[static_cast<size_t>(t * C + path[static_cast<size_t>(t)])];
                EXPECT_NEAR(score, best, 1e-4) << T << " " << L;
                EXPECT_EQ(path, want) << T << " " << L;
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 80);
}

// When the skip and the advance tie above the stay, the stay is taken: at frame 2
// the label-1 state sees -2 from both the blank before it and the label-0 state,
// and -4 from itself, and keeps itself.
TEST(CohereV2Align, TiesTakeTheStay) {
    const std::vector<float> e = {-1, -5, -5,  -1, -3, -1,  -5, -1, -5};  // [frame][label 0, label 1, blank]
    std::vector<int32_t> path;
    ASSERT_TRUE(cv::forced_align_impl(e.data(), 3, 3, {0, 1}, 2, path));
    EXPECT_EQ(path, (std::vector<int32_t>{0, 1, 1}));
    std::vector<int32_t> forced;
    // T = L + R: every frame is forced.
    ASSERT_TRUE(cv::forced_align_impl(e.data(), 2, 3, {0, 1}, 2, forced));
    EXPECT_EQ(forced, (std::vector<int32_t>{0, 1}));
    ASSERT_TRUE(cv::forced_align_impl(e.data(), 3, 3, {1, 1}, 2, forced));
    EXPECT_EQ(forced, (std::vector<int32_t>{1, 2, 1}));
    EXPECT_FALSE(cv::forced_align_impl(e.data(), 2, 3, {1, 1}, 2, forced));
    EXPECT_FALSE(cv::forced_align_impl(e.data(), 3, 3, {2}, 2, forced));  // the blank as a label
}

cv::AlignOutput align(const std::vector<cv::CtcWord> & words, int n_frames, int sf = 1, int window = 4,
                      int min_gap = 1, bool foreign = false) {
    const int C = 4, T = sf > 0 ? (n_frames + sf - 1) / sf : 1;
    const std::vector<float> ctc = seeded(static_cast<size_t>(std::max(T, 1) * C), 3, 2.0f);
    const std::vector<float> boundary = seeded(static_cast<size_t>(std::max(n_frames, 1) * 2), 4, 2.0f);
    return cv::align_row(words, foreign, ctc.data(), T, C, 3, boundary.data(), n_frames, {sf, window, 0.3, min_gap});
}

TEST(CohereV2Align, AlignRowTable) {
    const std::vector<cv::CtcWord> aa = {{"aa", {1, 1}}};
    EXPECT_EQ(align(aa, 2).error, "2 frames are too few for 2 CTC labels with 1 adjacent repeats");
    const cv::AlignOutput three = align(aa, 3);
    EXPECT_EQ(three.error, "");
    EXPECT_EQ(three.path, (std::vector<int32_t>{1, 3, 1}));
    ASSERT_EQ(three.words.size(), 1u);
    EXPECT_EQ(align(aa, 3, 1, 4, 1, true).error, "pieces outside the CTC vocabulary");
    EXPECT_EQ(align(aa, -1).error, "invalid alignment parameters");
    EXPECT_EQ(align(aa, 3, 0).error, "invalid alignment parameters");
    EXPECT_EQ(align({}, 0).error, "0 frames are too few for 0 CTC labels with 0 adjacent repeats");
    EXPECT_EQ(align({{"-", {}}}, 5).error, "");  // no labels: nothing to place
    // A word without labels gets no entry; its neighbours keep theirs.
    const cv::AlignOutput skipped = align({{"a", {0}}, {"-", {}}, {"b", {2}}}, 12);
    ASSERT_EQ(skipped.error, "");
    ASSERT_EQ(skipped.words.size(), 2u);
    EXPECT_EQ(skipped.words[0].text, "a");
    EXPECT_EQ(skipped.words[1].text, "b");
    EXPECT_LE(skipped.words[0].start, skipped.words[0].end);
    EXPECT_LE(skipped.words[0].end, skipped.words[1].start);
    // 9 mel frames in CTC frames of 8: the last span ends at 16, past the piece; its anchor is held
    // into the frames, so both words keep their times there.
    for (const int window : {4, 8}) {
        const cv::AlignOutput held = align({{"a", {0}}, {"b", {2}}}, 9, 8, window);
        ASSERT_EQ(held.error, "") << window;
        ASSERT_EQ(held.words.size(), 2u) << window;
        EXPECT_LE(held.words[1].end, 9) << window;
    }
}

TEST(CohereV2Align, BoundaryPlacement) {
    const std::vector<double> flat(10, -1.0);
    std::vector<std::pair<int32_t, int32_t>> out;
    // Min gap 0: a word may start and end on one frame.
    std::vector<double> start = flat, end = flat;
    start[4] = end[4] = 0.0;
    ASSERT_TRUE(cv::place_word_boundaries(start, end, 10, {{4, 4}}, 2, 0.1, 0, out));
    EXPECT_EQ(out, (std::vector<std::pair<int32_t, int32_t>>{{4, 4}}));
    ASSERT_TRUE(cv::place_word_boundaries(start, end, 10, {{4, 4}}, 2, 0.1, 1, out));
    EXPECT_EQ(out[0].second - out[0].first, 1);
    // The next word may start where the previous one ends.
    ASSERT_TRUE(cv::place_word_boundaries(flat, flat, 10, {{2, 5}, {5, 8}}, 0, 0.0, 1, out));
    EXPECT_EQ(out, (std::vector<std::pair<int32_t, int32_t>>{{2, 5}, {5, 8}}));
    // Equal totals: the last point takes the earliest frame.
    ASSERT_TRUE(cv::place_word_boundaries(flat, flat, 10, {{0, 6}}, 2, 0.0, 1, out));
    EXPECT_EQ(out[0].second, 4);
    // Anchors past the frames are held to the last one.
    ASSERT_TRUE(cv::place_word_boundaries(flat, flat, 10, {{15, 16}}, 2, 0.0, 1, out));
    EXPECT_EQ(out, (std::vector<std::pair<int32_t, int32_t>>{{7, 8}}));
    EXPECT_FALSE(cv::place_word_boundaries(flat, flat, 10, {{5, 5}}, 0, 0.0, 1, out));  // no room for the gap
    EXPECT_TRUE(cv::place_word_boundaries(flat, flat, 10, {}, 0, 0.0, 1, out));
    EXPECT_TRUE(out.empty());
}

TEST(CohereV2Align, SleefFunctionsAsTheAlignerUsesThem) {
    for (float x = -110.0f; x <= 110.0f; x += 0.0137f) {
        const float want = x < -104.0f ? 0.0f : x > 100.0f ? INFINITY : Sleef_expf_u10(x);
        ASSERT_EQ(std::bit_cast<uint32_t>(cv::align_expf(x)), std::bit_cast<uint32_t>(want)) << x;
    }
    for (float x = 1e-30f; x < 1e30f; x *= 1.37f) {
        ASSERT_EQ(std::bit_cast<uint32_t>(cv::align_logf(x)), std::bit_cast<uint32_t>(Sleef_logf_u10(x))) << x;
    }
    for (float x = -0.999f; x < 1e6f; x = x < 1 ? x + 0.0071f : x * 1.5f) {
        ASSERT_EQ(std::bit_cast<uint32_t>(cv::sleef_log1pf(x)), std::bit_cast<uint32_t>(Sleef_log1pf_u10(x))) << x;
    }
    EXPECT_TRUE(std::isnan(cv::align_expf(NAN)));
    EXPECT_EQ(cv::align_logf(0.0f), -INFINITY);
    EXPECT_TRUE(std::isnan(cv::align_logf(-1.0f)));
    EXPECT_EQ(cv::sleef_log1pf(-1.0f), -INFINITY);
    EXPECT_TRUE(std::isnan(cv::sleef_log1pf(-2.0f)));
    EXPECT_TRUE(std::signbit(cv::sleef_log1pf(-0.0f)));
    // The soft-max sum keeps four partial sums, added as (p0 + p2) + (p1 + p3).
    const std::vector<float> row = seeded(11, 5, 4.0f);
    const float mx = *std::max_element(row.begin(), row.end());
    float p[4];
    for (int i = 0; i < 4; ++i) p[i] = Sleef_expf_u10(row[i] - mx);
    for (int i = 4; i < 11; ++i) p[i % 4] += Sleef_expf_u10(row[i] - mx);
    const cv::SoftmaxStats st = cv::log_softmax_stats(row.data(), 11);
    EXPECT_EQ(st.max, mx);
    EXPECT_EQ(std::bit_cast<uint32_t>(st.log_sum), std::bit_cast<uint32_t>(Sleef_logf_u10((p[0] + p[2]) + (p[1] + p[3]))));
}

}  // namespace
