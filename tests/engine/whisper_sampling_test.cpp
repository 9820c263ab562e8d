// The host-side decoding rules of Whisper on logit rows: the timestamp rules,
// greedy and sampled choice, the quality log-probability, the compression
// ratio, the raw text and the cutting of a window into segments.
#include "arch/whisper/sampling.h"
#include "support/whisper_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace w = transcribe::whisper;
namespace synth = orvel::test::whisper;

const float kInf = std::numeric_limits<float>::infinity();

// The real multilingual layout: no-timestamps 50363, timestamps from 50364.
constexpr int32_t kV = 51865, kNoTs = 50363, kTs = 50364, kEot = 50257;
int32_t ts(double seconds) { return kTs + static_cast<int32_t>(std::lround(seconds / 0.02)); }

std::vector<int32_t> allowed(const std::vector<float> & logits) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != -kInf) ids.push_back(static_cast<int32_t>(i));
    return ids;
}

TEST(WhisperRules, TimestampRulesTable) {
    struct Case {
        const char * name;
        std::vector<int32_t> window;
        int32_t lowest_ts;   // the first timestamp allowed, -1 for none
        int32_t highest_ts;  // the last one allowed
        bool text, eot;
    };
    const std::vector<Case> cases = {
        // The first step: only <|0.00|> to <|1.00|>, not even the end.
        {"first", {}, ts(0.0), ts(1.0), false, false},
        // After 0.00, text, 1.20: a timestamp of 1.20 or later, or the end; no text.
        {"lone_timestamp", {ts(0.0), 300, ts(1.2)}, ts(1.2), kV - 1, false, true},
        // After a closed pair: text or the end, never a timestamp.
        {"closed_pair", {ts(0.0), 300, ts(1.2), ts(1.2)}, -1, -1, true, true},
        // Text after the pair: only timestamps past 1.20.
        {"text_after_pair", {ts(0.0), 300, ts(1.2), ts(1.2), 301}, ts(1.22), kV - 1, true, true},
    };
    for (const Case & c : cases) {
        std::vector<float> logits(kV, 0.0f);
        // Text a little ahead of the timestamps, so that rule 6 leaves it alone.
        for (int i = 0; i < kTs; ++i) logits[static_cast<size_t>(i)] = 10.0f;
        w::apply_whisper_timestamp_rules(logits, c.window, true, kNoTs, kTs, kV, kEot, w::max_initial_index(1.0f));
        const std::vector<int32_t> ok = allowed(logits);
        EXPECT_EQ(logits[kNoTs], -kInf) << c.name;
        EXPECT_EQ(logits[300] != -kInf, c.text) << c.name;
        EXPECT_EQ(logits[kEot] != -kInf, c.eot) << c.name;
        std::vector<int32_t> stamps;
        for (int32_t id : ok)
            if (id >= kTs) stamps.push_back(id);
        if (c.lowest_ts < 0) {
            EXPECT_TRUE(stamps.empty()) << c.name;
        } else {
            ASSERT_FALSE(stamps.empty()) << c.name;
            EXPECT_EQ(stamps.front(), c.lowest_ts) << c.name;
            EXPECT_EQ(stamps.back(), c.highest_ts) << c.name;
            EXPECT_EQ(stamps.size(), static_cast<size_t>(c.highest_ts - c.lowest_ts + 1)) << c.name;
        }
    }

    // Timestamps that together outweigh every text token hide the text.
    std::vector<float> logits(kV, -5.0f);
    logits[300] = 1.0f;
    for (int i = ts(2.0); i < ts(4.0); ++i) logits[static_cast<size_t>(i)] = 0.0f;
    w::apply_whisper_timestamp_rules(logits, {ts(0.0), 300}, true, kNoTs, kTs, kV, kEot, -1);
    EXPECT_EQ(logits[300], -kInf);
    // Without timestamps nothing changes.
    std::vector<float> plain(kV, 1.0f);
    w::apply_whisper_timestamp_rules(plain, {}, false, kNoTs, kTs, kV, kEot, 50);
    EXPECT_EQ(allowed(plain).size(), static_cast<size_t>(kV));
    EXPECT_EQ(w::max_initial_index(1.0f), 50);
    EXPECT_EQ(w::max_initial_index(-1.0f), -1);
    EXPECT_EQ(w::max_initial_index(std::nanf("")), -1);
    EXPECT_EQ(w::max_initial_index(kInf), -1);
}

TEST(WhisperRules, ChoiceAndLogProbability) {
    // Ties go to the lower id, for greedy choice and for T <= 0.
    const std::vector<float> tie = {0.0f, 3.0f, 1.0f, 3.0f};
    float lp = 0.0f;
    std::mt19937 rng(1);
    EXPECT_EQ(w::sample_argmax_and_logprob(tie, lp), 1);
    EXPECT_NEAR(lp, 3.0 - std::log(1.0 + 2 * std::exp(3.0) + std::exp(1.0)), 1e-6);
    EXPECT_EQ(w::sample_from_logits(tie, 0.0f, rng, nullptr), 1);

    // Nothing finite: -inf, and sampling gives 0.
    const std::vector<float> none(8, -kInf);
    EXPECT_EQ(w::sample_argmax_and_logprob(none, lp), 0);
    EXPECT_EQ(lp, -kInf);
    EXPECT_EQ(w::sample_from_logits(none, 0.7f, rng, nullptr), 0);
    EXPECT_EQ(w::logprob_of_token_hf(none, 2, 0.7f), -kInf);

    // Seeded sampling repeats itself, and follows the weights.
    std::vector<float> logits(100);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(static_cast<float>(i)) * 2.0f;
    std::vector<int32_t> first, second;
    std::vector<double> scratch;
    for (uint32_t seed : {42u, 42u}) {
        std::mt19937 g(seed);
        std::vector<int32_t> & out = first.empty() ? first : second;
        for (int i = 0; i < 200; ++i) out.push_back(w::sample_from_logits(logits, 0.8f, g, &scratch));
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(std::count(first.begin(), first.end(), first.front()), 200);
    const std::vector<float> certain = {0.0f, 50.0f, 0.0f};
    EXPECT_EQ(w::sample_from_logits(certain, 1.0f, rng, &scratch), 1);

    // The quality log-probability is the log-softmax of the logits times T.
    const std::vector<float> row = {1.0f, 2.0f, 0.5f};
    const auto log_softmax = [&](double s, int k) {
        double sum = 0.0;
        for (float x : row) sum += std::exp(s * x);
        return s * row[static_cast<size_t>(k)] - std::log(sum);
    };
    EXPECT_NEAR(w::logprob_of_token_hf(row, 0, 0.5f), log_softmax(0.5, 0), 1e-6);
    EXPECT_NEAR(w::logprob_of_token_hf(row, 0, 0.0f), log_softmax(1.0, 0), 1e-6);
    EXPECT_EQ(w::logprob_of_token_hf(row, 3, 1.0f), -kInf);
}

TEST(WhisperRules, CompressionRatio) {
    EXPECT_EQ(w::compute_compression_ratio_hf({}, kV), 0.0f);
    // Two bytes a token at V 51865: one token is 2 bytes, and deflate adds more than that.
    const float one = w::compute_compression_ratio_hf({300}, kV);
    EXPECT_GT(one, 0.0f);
    EXPECT_LT(one, 1.0f);
    EXPECT_GT(w::compute_compression_ratio_hf(std::vector<int32_t>(100, 300), kV), 10.0f);
    std::vector<int32_t> varied;
    for (int i = 0; i < 40; ++i) varied.push_back((i * 7919) % 50000);
    EXPECT_LT(w::compute_compression_ratio_hf(varied, kV), 1.5f);
    // One byte a token below 256 entries: the same tokens make half the bytes.
    const float narrow = w::compute_compression_ratio_hf(std::vector<int32_t>(100, 30), 200);
    EXPECT_GT(narrow, 5.0f);
}

class WhisperSegments : public ::testing::Test {
protected:
    const synth::Vocabulary v = synth::vocabulary(kV);
    const transcribe::Tokenizer tok = [&] {
        transcribe::TokenizerVocab vocab;
        vocab.model = "gpt2";
        vocab.pieces = v.pieces;
        vocab.merges = v.merges;
        transcribe::Tokenizer t;
        EXPECT_EQ(t.load_vocab(std::move(vocab)), TRANSCRIBE_OK);
        return t;
    }();
};

TEST_F(WhisperSegments, CuttingAWindow) {
    const int32_t hello = v.word(0), world = v.word(1), cat = v.word(3);
    struct Case {
        const char * name;
        std::vector<int32_t> tokens;
        int32_t advance;
        std::vector<std::tuple<std::string, int64_t, int64_t>> segments;
    };
    const std::vector<Case> cases = {
        // Closed pairs: segments between them; the last pair decides the advance.
        {"pairs", {ts(0), hello, ts(2), ts(2), world, ts(4), ts(4), cat}, 400,
         {{"hello", 1000, 1000 + 2000}, {"world", 1000 + 2000, 1000 + 4000}}},
        // A single ending advances the whole window.
        {"single_ending", {ts(0), hello, ts(2), ts(2), world, ts(5)}, 3000,
         {{"hello", 1000, 3000}, {"world", 3000, 6000}}},
        // 4.00, 4.00, then unfinished text: 400 frames and no segment for the text.
        {"pair_then_text", {ts(4), ts(4), cat}, 400, {}},
        // No pair at all: one segment to the last timestamp.
        {"no_pair", {ts(0), hello, world, ts(3)}, 3000, {{"hello world", 1000, 1000 + 3000}}},
        {"no_timestamp_after_start", {ts(0), hello}, 3000, {{"hello", 1000, 1000 + 30000}}},
        {"empty", {}, 3000, {}},
    };
    for (const Case & c : cases) {
        const w::WhisperSegmentResult r = w::whisper_retrieve_segment(c.tokens, tok, 1000, 3000, true, kTs, kV);
        EXPECT_EQ(r.seek_advance, c.advance) << c.name;
        ASSERT_EQ(r.segments.size(), c.segments.size()) << c.name;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].text, std::get<0>(c.segments[i])) << c.name;
            EXPECT_EQ(r.segments[i].t0_ms, std::get<1>(c.segments[i])) << c.name;
            EXPECT_EQ(r.segments[i].t1_ms, std::get<2>(c.segments[i])) << c.name;
        }
    }
    // The last slice keeps its closing timestamp, for the next window's context.
    const w::WhisperSegmentResult pairs =
        w::whisper_retrieve_segment({ts(0), hello, ts(2), ts(2), world, ts(4), ts(4), cat}, tok, 0, 3000, true, kTs, kV);
    ASSERT_EQ(pairs.segment_tokens.size(), 2u);
    EXPECT_EQ(pairs.segment_tokens[1], (std::vector<int32_t>{ts(2), world, ts(4), ts(4)}));
    // Without timestamps no segment, the same advance.
    const w::WhisperSegmentResult plain =
        w::whisper_retrieve_segment({ts(4), ts(4), cat}, tok, 0, 3000, false, kTs, kV);
    EXPECT_TRUE(plain.segments.empty());
    EXPECT_EQ(plain.seek_advance, 400);
}

TEST_F(WhisperSegments, RawTextShowsTimestamps) {
    EXPECT_EQ(w::whisper_decode_raw(tok, {v.word(0), ts(1.5), v.word(1), v.word(2), ts(30.0)}, kTs),
              " hello<|1.50|> world the<|30.00|>");
}

TEST(WhisperRules, TemperatureSchedule) {
    std::vector<float> s;
    ASSERT_TRUE(w::temperature_schedule(0.0f, 0.2f, s));
    ASSERT_EQ(s.size(), 6u);
    EXPECT_NEAR(s[5], 1.0f, 1e-6);
    ASSERT_TRUE(w::temperature_schedule(0.3f, 0.0f, s));
    EXPECT_EQ(s, std::vector<float>{0.3f});
    ASSERT_TRUE(w::temperature_schedule(1.5f, 0.2f, s));
    EXPECT_EQ(s.size(), 1u);
    // An increment that no longer moves t, a start far below 0, or a value that
    // is not finite would never end or make no sense: refused.
    EXPECT_FALSE(w::temperature_schedule(-1e6f, 0.2f, s));
    EXPECT_FALSE(w::temperature_schedule(0.0f, 1e-9f, s));
    EXPECT_FALSE(w::temperature_schedule(std::nanf(""), 0.2f, s));
    EXPECT_FALSE(w::temperature_schedule(0.0f, kInf, s));
    EXPECT_TRUE(s.empty());
    ASSERT_TRUE(w::temperature_schedule(-18.8f, 0.2f, s));
    EXPECT_LE(s.size(), 100u);
}

}  // namespace
