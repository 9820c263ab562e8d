// The Parakeet host decoders against a plain double-precision loop written
// from their rules, on random weights, and their edge cases.
#include "arch/parakeet/decoder.h"
#include "log_lines.h"
#include "parakeet_naive_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace pk = transcribe::parakeet;
using orvel::test::LogLines;
using orvel::test::Vec;
using orvel::test::naive_ctc;
using orvel::test::naive_transducer;
using orvel::test::plain_confidence;

// Checks greedy TDT, RNN-T and CTC decoding in two ways. Random weights drawn from a seed go
// through both the decoder and the naive loops, and the token lists must agree; hand-set output
// biases instead fix what the joint prefers, so the expected tokens can be counted on paper. A
// Geometry describes the network, make_weights turns it into weights, and force may then overwrite
// the joint's output layer. Other tests carry streaming state between calls, provoke refusals and
// the iteration cap, and pin CTC collapsing and phrase boosting.
std::vector<float> uniform(std::mt19937 & rng, size_t n, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// The defaults describe a TDT head: v = 7 token classes, the last of them blank, plus 4 durations,
// so the joint has 7 + 4 = 11 outputs. Encoder frames are d wide, which is why the tests size
// their input as T * d.
struct Geometry {
    int32_t head = pk::HEAD_TDT;
    int v = 7, h = 6, j = 5, d = 4, layers = 2;
    std::vector<int32_t> durations = {0, 1, 2, 3};
    int32_t max_symbols = 10;
    bool global = false;
    std::string activation = "relu";
};

// One generator fills the arrays in a fixed order, so a seed determines the whole set, and adding
// or moving a draw changes every array drawn after it.
pk::HostDecoderWeights make_weights(const Geometry & g, unsigned seed = 1, float scale = 1.0f) {
    std::mt19937 rng(seed);
    pk::HostDecoderWeights w;
    w.head_kind = g.head;
    const size_t v = static_cast<size_t>(g.v), h = static_cast<size_t>(g.h), j = static_cast<size_t>(g.j),
                 d = static_cast<size_t>(g.d);
    // A CTC head is a single projection from the encoder width to the classes. Returning here
    // leaves the predictor and joint unset, so force has nothing to act on for such weights.
    if (g.head == pk::HEAD_CTC) {
        w.ctc_classes = g.v;
        w.ctc_blank = g.v - 1;
        w.ctc_width = g.d;
        w.ctc_w = uniform(rng, v * d, scale);
        w.ctc_b = uniform(rng, v, 0.5f);
        w.blank = w.ctc_blank;
        return w;
    }
    w.predictor.hidden = g.h;
    w.predictor.vocab = g.v;
    w.predictor.embed = uniform(rng, v * h, scale);
    for (int l = 0; l < g.layers; ++l)
        w.predictor.layers.push_back({uniform(rng, 4 * h * h, scale), uniform(rng, 4 * h * h, scale), uniform(rng, 4 * h, 0.5f)});
    // TDT appends one logit per duration behind the token logits; an RNN-T joint ends at the
    // blank.
    const size_t n = v + (g.head == pk::HEAD_TDT ? g.durations.size() : 0);
    w.joint = {g.d, g.h, g.j, static_cast<int32_t>(n), g.activation, uniform(rng, j * d, scale), uniform(rng, j, 0.5f),
               uniform(rng, j * h, scale), uniform(rng, j, 0.5f), uniform(rng, n * j, 2.0f * scale), uniform(rng, n, 0.5f)};
    if (g.head == pk::HEAD_TDT) w.durations = g.durations;
    // RNN-T ignores the geometry's max_symbols and takes 10, so a test that needs another limit
    // has to set it on the returned weights.
    w.max_symbols = g.head == pk::HEAD_RNNT ? 10 : g.max_symbols;
    w.global_budget = g.global;
    w.blank = g.v - 1;
    return w;
}

// Zero joint output weights: every step's logits are this bias.
void force(pk::HostDecoderWeights & w, const std::vector<float> & bias) {
    // With the matrix at zero, neither the encoder frame nor the predictor state can influence a
    // step. The bias must hold one value per joint output, tokens first and then durations.
    std::fill(w.joint.out_w.begin(), w.joint.out_w.end(), 0.0f);
    w.joint.out_b = bias;
}

// Ids, frames and durations must match exactly, while confidence gets a tolerance because the
// reference computes in double. The size assertion leaves just this helper, which keeps the loop
// from indexing past the shorter list; the calling test carries on.
void expect_same(const std::vector<pk::TdtToken> & got, const std::vector<pk::TdtToken> & want, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << what << " " << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << what << " " << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << what << " " << i;
        EXPECT_NEAR(got[i].confidence, want[i].confidence, 1e-5) << what << " " << i;
    }
}

// ---- random weights ----

struct RandomCase {
    const char * name;
    Geometry g;
    int T;
};

TEST(ParakeetDecoders, MatchAPlainLoopOnRandomWeights) {
    Geometry tdt, tdt_one_duration, rnnt, rnnt_tanh, ctc;
    // With one duration the choice is forced, so each step moves on by 2 frames whatever the
    // logits say.
    tdt_one_duration.durations = {2};
    tdt_one_duration.activation = "sigmoid";
    rnnt.head = pk::HEAD_RNNT;
    rnnt.layers = 1;
    rnnt_tanh.head = pk::HEAD_RNNT;
    rnnt_tanh.activation = "tanh";
    ctc.head = pk::HEAD_CTC;
    const RandomCase cases[] = {
        {"tdt", tdt, 60}, {"tdt_one_duration", tdt_one_duration, 40}, {"rnnt", rnnt, 50},
        {"rnnt_tanh", rnnt_tanh, 45}, {"ctc", ctc, 80},
    };
    for (const RandomCase & c : cases) {
        for (unsigned seed : {1u, 2u, 3u}) {
            const pk::HostDecoderWeights w = make_weights(c.g, seed);
            // The encoder output has its own seed, so its values are not the same random sequence
            // as the weights.
            std::mt19937 rng(seed + 100);
            const std::vector<float> enc = uniform(rng, static_cast<size_t>(c.T) * c.g.d, 1.5f);
            const std::vector<pk::TdtToken> want =
                c.g.head == pk::HEAD_CTC ? naive_ctc(w, Vec(enc.begin(), enc.end()), c.T)
                                          : naive_transducer(w, Vec(enc.begin(), enc.end()), c.T);
            // Two empty lists would compare equal, so the reference has to produce tokens for the
            // comparison to mean anything.
            EXPECT_FALSE(want.empty()) << c.name;
            // The reference is computed once and both thread counts are held to it, so splitting
            // the work must not change the result.
            for (int threads : {1, 8}) {
                std::vector<pk::TdtToken> got;
                transcribe_status st = TRANSCRIBE_OK;
                if (c.g.head == pk::HEAD_TDT) st = pk::decode_tdt_greedy(w, enc.data(), c.T, c.g.d, threads, got, nullptr);
                if (c.g.head == pk::HEAD_RNNT) st = pk::decode_rnnt_greedy(w, enc.data(), c.T, c.g.d, threads, got, nullptr);
                if (c.g.head == pk::HEAD_CTC) st = pk::decode_ctc_greedy(w, enc.data(), c.T, c.g.d, threads, got);
                ASSERT_EQ(st, TRANSCRIBE_OK) << c.name;
                expect_same(got, want, c.name);
            }
        }
    }
}

TEST(ParakeetDecoders, TwoStreamingChunksEqualOneCall) {
    Geometry g;
    g.head = pk::HEAD_RNNT;
    const pk::HostDecoderWeights w = make_weights(g, 4);
    std::mt19937 rng(9);
    const int T = 40, split = 17;
    const std::vector<float> enc = uniform(rng, static_cast<size_t>(T) * g.d, 1.5f);
    std::vector<pk::TdtToken> whole;
    ASSERT_EQ(pk::decode_rnnt_greedy(w, enc.data(), T, g.d, 2, whole, nullptr), TRANSCRIBE_OK);
    ASSERT_FALSE(whole.empty());

    // The empty state does not have the 2 layers of 6 values that the weights need, so the 5 in
    // last must be ignored as well. If it were used, the first chunk could differ from the whole
    // run.
    pk::LstmState state;  // wrong shape: starts from zeros and the start token
    int32_t last = 5;
    std::vector<pk::TdtToken> streamed;
    ASSERT_EQ(pk::decode_rnnt_greedy_streaming(w, enc.data(), split, g.d, state, last, 0, 2, streamed), TRANSCRIBE_OK);
    // The second chunk starts 17 * 4 = 68 floats into the encoder output. Passing split as the
    // frame offset makes its tokens count from the start of the stream, as the single call does.
    ASSERT_EQ(pk::decode_rnnt_greedy_streaming(w, enc.data() + split * g.d, T - split, g.d, state, last, split, 2, streamed),
              TRANSCRIBE_OK);
    expect_same(streamed, whole, "streamed");
    // The carried token is the last one emitted, not a blank, since the predictor of the next
    // chunk continues from it.
    EXPECT_EQ(last, whole.back().id);
    ASSERT_EQ(state.h.size(), 2u);
    EXPECT_EQ(state.h[0].size(), 6u);
}

// ---- edge cases ----

struct Edge {
    const char * name;
    Geometry g;
    std::vector<float> bias;  // forced joint outputs; empty: random
    int T;
    transcribe_status status;
    size_t tokens;
    const char * text;  // a log line, or empty
};

// Builds a bias for force that makes one token and one duration win every step. For v = 7, token
// 2, durations {0, 1} and index 1, there are 9 values with 5.0 at positions 2 and 8. Without
// durations, as for RNN-T, just the token is raised.
std::vector<float> bias_of(int v, int token, const std::vector<int32_t> & durations, int duration_index) {
    std::vector<float> b(static_cast<size_t>(v) + durations.size(), 0.0f);
    b[static_cast<size_t>(token)] = 5.0f;
    if (!durations.empty()) b[static_cast<size_t>(v + duration_index)] = 5.0f;
    return b;
}

Geometry tdt_with(std::vector<int32_t> durations, int32_t max_symbols, bool global) {
    Geometry g;
    g.durations = std::move(durations);
    g.max_symbols = max_symbols;
    g.global = global;
    return g;
}

const std::vector<Edge> & edges() {
    static const Geometry rnnt = [] {
        Geometry g;
        g.head = pk::HEAD_RNNT;
        return g;
    }();
    // The token counts follow from 20 frames. Duration 3 emits at frames 0, 3, ... 18, which is 7
    // tokens; ten symbols per frame give 200. A zero duration with no per-frame limit stays on its
    // frame until the cap of 1344 steps, which is an error there but a normal end under a global
    // budget. A duration of 2147483647 leaves the input after one token.
    static const std::vector<Edge> cases = {
        {"all_blank", tdt_with({0, 1}, 10, false), bias_of(7, 6, {0, 1}, 1), 20, TRANSCRIBE_OK, 0, ""},
        {"one_duration_everywhere", tdt_with({3}, 10, false), bias_of(7, 2, {3}, 0), 20, TRANSCRIBE_OK, 7, ""},
        {"zero_duration_blank_without_limit", tdt_with({0, 1}, 0, false), bias_of(7, 6, {0, 1}, 0), 20,
         TRANSCRIBE_ERR_BACKEND, 0, "parakeet decoder: hit iteration cap (1344) — pathological logits or loop bug"},
        {"global_budget_of_zero", tdt_with({0, 1}, 0, true), bias_of(7, 2, {0, 1}, 1), 20, TRANSCRIBE_OK, 0, ""},
        {"global_budget_ends_at_the_cap", tdt_with({0, 1}, 1000, true), bias_of(7, 2, {0, 1}, 0), 20, TRANSCRIBE_OK,
         1344, ""},
        {"ten_zero_durations_move_on", tdt_with({0, 1}, 10, false), bias_of(7, 2, {0, 1}, 0), 20, TRANSCRIBE_OK, 200, ""},
        {"zero_duration_blank_skips_ahead", tdt_with({0, 1}, 10, false), bias_of(7, 6, {0, 1}, 0), 20, TRANSCRIBE_OK, 0,
         ""},
        {"rnnt_ten_per_frame", rnnt, bias_of(7, 3, {}, 0), 20, TRANSCRIBE_OK, 200, ""},
        {"huge_duration_in_64_bits", tdt_with({1, 2147483647}, 2147483647, false), bias_of(7, 2, {1, 2147483647}, 1), 20,
         TRANSCRIBE_OK, 1, ""},
        {"huge_budget_in_64_bits", tdt_with({1, 2147483647}, 2147483647, true), bias_of(7, 2, {1, 2147483647}, 1), 20,
         TRANSCRIBE_OK, 1, ""},
    };
    return cases;
}

class ParakeetDecoderEdge : public testing::TestWithParam<Edge> {};

TEST_P(ParakeetDecoderEdge, GivesItsTokensAndStatus) {
    const Edge & c = GetParam();
    pk::HostDecoderWeights w = make_weights(c.g);
    if (!c.bias.empty()) force(w, c.bias);
    // The value is arbitrary, because forced biases make the logits independent of the encoder.
    const std::vector<float> enc(static_cast<size_t>(c.T) * c.g.d, 0.5f);
    std::vector<pk::TdtToken> got;
    LogLines log;
    const transcribe_status st = c.g.head == pk::HEAD_RNNT ? pk::decode_rnnt_greedy(w, enc.data(), c.T, c.g.d, 1, got, nullptr)
                                                           : pk::decode_tdt_greedy(w, enc.data(), c.T, c.g.d, 1, got, nullptr);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(got.size(), c.tokens);
    EXPECT_TRUE(log.has(c.text)) << log.all();
    for (const pk::TdtToken & t : got) {
        EXPECT_GE(t.frame, 0);
        EXPECT_LT(t.frame, c.T);
    }
    // The count of 7 alone would not show where the tokens lie, so this row also checks that they
    // are 3 frames apart.
    if (std::string(c.name) == "one_duration_everywhere")
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].duration, 3);
            EXPECT_EQ(got[i].frame, static_cast<int32_t>(3 * i));
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParakeetDecoderEdge, testing::ValuesIn(edges()),
                         [](const testing::TestParamInfo<Edge> & p) { return std::string(p.param.name); });

TEST(ParakeetDecoders, RefuseWhatTheyCannotDecode) {
    Geometry tdt, ctc;
    ctc.head = pk::HEAD_CTC;
    const pk::HostDecoderWeights t = make_weights(tdt), c = make_weights(ctc);
    // 40 values serve both as 10 frames of width 4 and as 8 frames of width 5, so the mismatched
    // calls still describe memory that exists.
    const std::vector<float> enc(40, 0.1f);
    std::vector<pk::TdtToken> out;
    pk::LstmState state;
    int32_t last = -1;
    LogLines log;
    EXPECT_EQ(pk::decode_tdt_greedy(t, nullptr, 10, 4, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::decode_rnnt_greedy(t, enc.data(), 0, 4, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::decode_ctc_greedy(c, enc.data(), 10, 0, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // A null input, zero frames and zero width are refused without a log line; a wrong width below
    // is refused with one.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(pk::decode_tdt_greedy(t, enc.data(), 8, 5, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("parakeet decoder: enc d_model mismatch (got 5, expected 4)"));
    // These weights have a TDT head, yet the width is what gets reported. The streaming call below
    // has a matching width and is refused for its head.
    EXPECT_EQ(pk::decode_rnnt_greedy(t, enc.data(), 8, 5, 1, out, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("parakeet decoder (rnnt): enc d_model mismatch (got 5, expected 4)"));
    EXPECT_EQ(pk::decode_ctc_greedy(c, enc.data(), 8, 5, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("parakeet decoder (ctc): enc d_model mismatch (got 5, expected 4)"));
    EXPECT_EQ(pk::decode_rnnt_greedy_streaming(t, enc.data(), 10, 4, state, last, 0, 1, out), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.has("parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                        "RNN-T"));
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetDecoders, AFailingStreamChunkKeepsTheCarriedState) {
    Geometry g;
    g.head = pk::HEAD_RNNT;
    pk::HostDecoderWeights w = make_weights(g);
    pk::LstmState state;
    // The shape matches the weights, so the decoder accepts this state instead of starting afresh.
    // The 0.25 set next is a marker that shows whether a failed call wrote back.
    state.reset(2, 6);
    state.h[1][3] = 0.25f;
    int32_t last = 4;
    const std::vector<float> enc(20 * 4, 0.3f);
    std::vector<pk::TdtToken> out;
    w.max_symbols = 0;  // a token every step on one frame: the cap
    force(w, bias_of(7, 1, {}, 0));
    LogLines log;
    EXPECT_EQ(pk::decode_rnnt_greedy_streaming(w, enc.data(), 20, 4, state, last, 100, 1, out), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("parakeet decoder (rnnt-stream): hit iteration cap (1344)"));
    EXPECT_EQ(last, 4);
    EXPECT_EQ(state.h[1][3], 0.25f);
    // The state and last token are left alone on failure, but the tokens emitted before the cap
    // remain in the output, with frames counted from the offset 100.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().frame, 100);
}

TEST(ParakeetDecoders, CtcCollapsesRepeatsButNotAcrossBlanks) {
    Geometry g;
    g.head = pk::HEAD_CTC;
    g.v = 3;
    g.d = 3;
    pk::HostDecoderWeights w = make_weights(g);
    // The identity projection: frame t's argmax is its largest value.
    w.ctc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    w.ctc_b = {0, 0, 0};
    const auto frames = [](std::initializer_list<int> labels) {
        std::vector<float> enc;
        for (int k : labels)
            for (int c = 0; c < 3; ++c) enc.push_back(c == k ? 2.0f : 0.0f);
        return enc;
    };
    std::vector<pk::TdtToken> two, one;
    // Class 2 is the blank here, the last of 3. The labels 0 0 2 0 give tokens at frames 0 and 3,
    // while 0 0 0 gives one token at its first frame.
    const std::vector<float> a_a_blank_a = frames({0, 0, 2, 0}), a_a_a = frames({0, 0, 0});
    ASSERT_EQ(pk::decode_ctc_greedy(w, a_a_blank_a.data(), 4, 3, 1, two), TRANSCRIBE_OK);
    ASSERT_EQ(pk::decode_ctc_greedy(w, a_a_a.data(), 3, 3, 1, one), TRANSCRIBE_OK);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].frame, 0);
    EXPECT_EQ(two[1].frame, 3);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].frame, 0);
    // Each frame has logits 2, 0 and 0, so the winner's softmax share is e^2 / (e^2 + 2), about
    // 0.787. The repeated frames are identical, so merging them leaves this value as it is.
    const double share = std::exp(2.0) / (std::exp(2.0) + 2.0);
    EXPECT_NEAR(one[0].confidence, share, 1e-6);
}

TEST(ParakeetDecoders, ABoostedTokenKeepsTheConfidenceOfItsRawLogits) {
    Geometry g;
    pk::HostDecoderWeights w = make_weights(g);
    // Token 1 wins on raw logits; after it, the phrase 1 2 lifts token 2.
    // Duration 1 on every frame.
    std::vector<float> bias = {0.0f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 5.0f, 0.0f, 0.0f};
    force(w, bias);
    transcribe::PhraseBoost boost;
    boost.build({{1, 2}}, 3.0f);
    const std::vector<float> enc(3 * 4, 0.2f);
    std::vector<pk::TdtToken> boosted, plain;
    ASSERT_EQ(pk::decode_tdt_greedy(w, enc.data(), 3, 4, 1, boosted, &boost), TRANSCRIBE_OK);
    ASSERT_EQ(pk::decode_tdt_greedy(w, enc.data(), 3, 4, 1, plain, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(boosted.size(), 3u);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(boosted[0].id, 1);
    EXPECT_EQ(boosted[1].id, 2);
    EXPECT_EQ(boosted[2].id, 1);
    for (const pk::TdtToken & t : plain) EXPECT_EQ(t.id, 1);
    Vec raw(bias.begin(), bias.end());
    EXPECT_NEAR(boosted[1].confidence, plain_confidence(raw, 7), 1e-6);
    // The two runs chose different tokens, 2 and 1, from the same raw logits. Their confidences
    // are equal because the measure depends on the token logits as a whole and not on which token
    // the boost selected.
    EXPECT_EQ(boosted[1].confidence, plain[1].confidence);
}

}  // namespace
