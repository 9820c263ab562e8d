// The Cohere v2 decoder graphs: greedy tokens of a prefill and one-token
// steps against one teacher-forced graph over the whole sequence; the static
// step form with its growing window; several streams in one graph against
// each alone; padded rows; the cross cache against a double-precision loop.
#include "arch/cohere_v2/decoder.h"
#include "cohere_v2_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace orvel::test;
namespace cv = transcribe::cohere_v2;
namespace kit = orvel::test::cohere_v2;

// Its length of four is built into the tests below: "rows.begin() + 3", "3 * vocab" and the
// literal 4 passed to run all count on it, so a longer prompt needs those changed too.
const std::vector<int32_t> kPrompt = {kit::kPrefix, kit::kStart, kit::kStyleClean, kit::kLangEn};

// What one decoded sequence carries from graph to graph. The cache is held by pointer, so its
// address stays the same when a Stream is returned by value, and run() can hand out that address
// in each graph's stream list.
struct Stream {
    std::unique_ptr<cv::KvCache> cache = std::make_unique<cv::KvCache>();
    std::vector<float> enc;  // [dec_d_model, n_cross]
    // Positions of this stream already run through the decoder; run() adds X after each graph, and
    // the next graph starts there.
    int32_t n_past = 0;
    // The newest entry has not been fed yet. After greedy() with 12 steps there are 13 tokens but
    // n_past is 4 + 12 = 16, since the 13th has only been predicted.
    std::vector<int32_t> tokens;  // generated
};

// Drives the decoder graphs for the tests. It keeps only a reference to the model, which must
// outlive it; all decoding state sits in the Stream objects, so one Decoding can serve several
// streams in any mix.
class Decoding {
public:
    explicit Decoding(cv::CohereV2Model & m) : m_(m) {}

    // A stream over `frames` encoder frames of seeded values, its cross cache filled.
    Stream stream(int32_t frames, int32_t capacity, uint32_t seed, ggml_type type = GGML_TYPE_F32) {
        Stream s;
        // Equal frames and seed give equal encoder values, which is how the tests make two streams
        // that may differ only in how they are decoded.
        s.enc = seeded(static_cast<size_t>(m_.hparams.dec_d_model) * frames, seed);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's
        // fatal assertions.
        EXPECT_TRUE(s.cache->init(m_.plan.primary, m_.hparams, capacity, frames, type));
        GraphRun run(m_);
        const cv::CrossKvGraph g = cv::build_cross_kv_graph(run.ctx(), m_.weights, m_.hparams, *s.cache);
        // Nothing is read back from this graph: it is computed for what it leaves in the cross
        // tensors of s.cache, which later decode graphs use.
        run.compute(g.graph, [&] { ggml_backend_tensor_set(g.input, s.enc.data(), 0, s.enc.size() * sizeof(float)); });
        return s;
    }

    // One graph of X tokens per stream; the argmax of every row, and the logits.
    std::vector<int32_t> run(std::vector<Stream *> streams, int32_t X, const std::vector<int32_t> & tokens,
                             cv::DecodeOptions opt = {}, std::vector<float> * logits = nullptr) {
        std::vector<cv::DecStream> ds;
        // Takes n_past as it stands before this graph. Building the graph and filling its inputs
        // both use this list, so they agree on the positions.
        for (Stream * s : streams) ds.push_back({s->cache.get(), s->n_past});
        // Overwrites whatever the caller had in opt, so X alone decides the row count.
        opt.n_tokens = X;
        GraphRun run(m_);
        const cv::DecodeGraph g = cv::build_decode_graph(run.ctx(), m_.weights, m_.hparams, ds, opt);
        run.compute(g.graph, [&] {
            // The inputs must be filled by the function that matches the form the graph was built
            // in. The static one takes no X; the tests use that form with a single token per
            // stream.
            if (opt.static_capacity > 0) cv::fill_static_step_inputs(g, m_.hparams, ds, tokens);
            else cv::fill_decode_inputs(g, m_.hparams, ds, X, tokens);
        });
        // Rows come stream after stream, X for each: row r of stream i is at i * X + r.
        std::vector<int32_t> out(static_cast<size_t>(ggml_nelements(g.argmax)));
        ggml_backend_tensor_get(g.argmax, out.data(), 0, out.size() * sizeof(int32_t));
        if (logits != nullptr) *logits = host_values(g.logits);
        // Only after the compute, so that the next graph continues behind the positions this one
        // has just written.
        for (Stream * s : streams) s->n_past += X;
        return out;
    }

    // Prefill, then `steps` one-token steps of every stream (eos does not stop them).
    void greedy(std::vector<Stream *> streams, int steps, const std::function<cv::DecodeOptions(int)> & step_options) {
        std::vector<int32_t> tokens;
        // One copy of the prompt per stream, laid end to end, in the stream order that run()
        // expects.
        for (size_t i = 0; i < streams.size(); ++i) tokens.insert(tokens.end(), kPrompt.begin(), kPrompt.end());
        const std::vector<int32_t> first = run(streams, static_cast<int32_t>(kPrompt.size()), tokens);
        // Only the row of the last prompt token predicts something new. With two streams and a
        // prompt of four these are rows 3 and 7.
        for (size_t i = 0; i < streams.size(); ++i) streams[i]->tokens.push_back(first[(i + 1) * kPrompt.size() - 1]);
        for (int step = 0; step < steps; ++step) {
            tokens.clear();
            // Each step feeds the token predicted by the one before; the first step feeds the
            // prefill's prediction at position 4.
            for (Stream * s : streams) tokens.push_back(s->tokens.back());
            const std::vector<int32_t> next = run(streams, 1, tokens, step_options(step));
            // With X = 1 there is one row per stream, so the row index is the stream index.
            for (size_t i = 0; i < streams.size(); ++i) streams[i]->tokens.push_back(next[i]);
        }
    }

    // The prompt, then each of `fed` as one step; the logits of every step's row.
    std::vector<float> feed(Stream & s, const std::vector<int32_t> & fed,
                            const std::function<cv::DecodeOptions(int)> & step_options) {
        // The prefill's predictions are dropped, because the tokens to feed are fixed in advance.
        // It always runs with default options; step_options reach the steps alone.
        run({&s}, static_cast<int32_t>(kPrompt.size()), kPrompt);
        std::vector<float> all, logits;
        for (size_t i = 0; i < fed.size(); ++i) {
            // run() replaces the contents of logits at each call, hence the copy into all, which
            // ends up with fed.size() rows of one vocabulary each.
            run({&s}, 1, {fed[i]}, step_options(static_cast<int>(i)), &logits);
            all.insert(all.end(), logits.begin(), logits.end());
        }
        return all;
    }

private:
    cv::CohereV2Model & m_;
};

// A fixed, varied sequence: 11, 48, 85 and so on, each reduced modulo vocab, so every id is valid.
// Greedy output of a synthetic model may settle on a repeated token, which would hide a step that
// reads the wrong cache position.
std::vector<int32_t> spread_tokens(int n, int32_t vocab) {
    std::vector<int32_t> out;
    for (int i = 0; i < n; ++i) out.push_back((37 * i + 11) % vocab);
    return out;
}

// Default options for every step; the unused argument gives it the shape of a step_options
// callback.
cv::DecodeOptions dynamic(int) { return {}; }

TEST(CohereV2Decoder, StepsGiveTheTokensOfOneTeacherForcedGraph) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    Decoding d(loaded.model());
    Stream s = d.stream(7, 32, 5);
    d.greedy({&s}, 12, dynamic);
    // One token from the prefill and one from each of the 12 steps.
    ASSERT_EQ(s.tokens.size(), 13u);

    Stream forced = d.stream(7, 32, 5);
    std::vector<int32_t> sequence = kPrompt;
    // The last generated token is left out, because the row it would produce has no counterpart in
    // s.tokens. The sequence is 4 + 12 = 16 tokens long.
    sequence.insert(sequence.end(), s.tokens.begin(), s.tokens.end() - 1);
    const std::vector<int32_t> rows = d.run({&forced}, static_cast<int32_t>(sequence.size()), sequence);
    // Row 3 belongs to the last prompt token and predicts the first generated one. Of 16 rows the
    // first three are skipped, which leaves the 13 to compare.
    EXPECT_EQ(std::vector<int32_t>(rows.begin() + 3, rows.end()), s.tokens);

    // Steps fed other tokens than their own argmax give the rows of the same forced graph.
    const int32_t vocab = loaded.model().hparams.vocab_size;
    std::vector<int32_t> fed = kPrompt;
    for (const int32_t t : spread_tokens(10, vocab)) fed.push_back(t);
    // Same seed, separate caches: neither run can profit from what the other has written.
    Stream stepped = d.stream(7, 32, 6), whole = d.stream(7, 32, 6);
    std::vector<float> step_logits, all_logits, logits;
    d.run({&stepped}, 4, kPrompt, {}, &logits);
    // The prefill yields four rows of logits; only the last is kept, to line up with the single
    // row of each later step.
    step_logits.insert(step_logits.end(), logits.end() - vocab, logits.end());
    for (size_t i = 4; i < fed.size(); ++i) {
        d.run({&stepped}, 1, {fed[i]}, {}, &logits);
        step_logits.insert(step_logits.end(), logits.begin(), logits.end());
    }
    d.run({&whole}, static_cast<int32_t>(fed.size()), fed, {}, &all_logits);
    // Drops the rows of the first three prompt tokens. Both sides then hold 11 rows: one for the
    // end of the prompt and ten for the fed tokens.
    all_logits.erase(all_logits.begin(), all_logits.begin() + 3 * vocab);
    ASSERT_EQ(step_logits.size(), all_logits.size());
    for (size_t i = 0; i < step_logits.size(); ++i) ASSERT_NEAR(step_logits[i], all_logits[i], 1e-4) << i;
}

// The static form, its window the smallest power of two from 64 that holds n_past + 1.
TEST(CohereV2Decoder, StaticStepsMatchTheDynamicOnesAsTheWindowGrows) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    Decoding d(loaded.model());
    // Large enough for the 4 + 70 = 74 positions used, and not a power of two, so that the last
    // window size, the capacity itself, differs from a doubled one.
    constexpr int32_t kCap = 160;
    Stream dyn = d.stream(5, kCap, 9);
    d.greedy({&dyn}, 70, dynamic);
    Stream fixed = d.stream(5, kCap, 9);
    std::vector<int32_t> windows;
    d.greedy({&fixed}, 70, [&](int step) {
        cv::DecodeOptions o;
        o.static_capacity = kCap;
        // The prompt length plus step is n_past, and the extra 1 is the cell for the token being
        // fed. Step 59 needs 64 cells and still fits the window of 64; step 60 needs 65 and moves
        // to 128.
        o.window = cv::static_step_window(static_cast<int32_t>(kPrompt.size()) + step + 1, kCap);
        // Records a window only when it changes, so the expected list of two entries also shows
        // that the window never goes back to a smaller size.
        if (windows.empty() || windows.back() != o.window) windows.push_back(o.window);
        return o;
    });
    EXPECT_EQ(fixed.tokens, dyn.tokens);
    EXPECT_EQ(windows, (std::vector<int32_t>{64, 128}));
    // Varied tokens past position 64: the same logits.
    const std::vector<int32_t> fed = spread_tokens(70, loaded.model().hparams.vocab_size);
    // A new seed, and logits instead of tokens: equal argmaxes can hide small differences that the
    // values show.
    Stream a = d.stream(5, kCap, 10), b = d.stream(5, kCap, 10);
    const std::vector<float> want = d.feed(a, fed, dynamic);
    const std::vector<float> got = d.feed(b, fed, [&](int step) {
        cv::DecodeOptions o;
        o.static_capacity = kCap;
        o.window = cv::static_step_window(static_cast<int32_t>(kPrompt.size()) + step + 1, kCap);
        return o;
    });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
    // The edges of the rule: 64 cells fill the first window exactly and 65 double it. For 129 the
    // next power would be 256, so the capacity of 160 is used; a capacity of 40 lies below the
    // smallest window and is used at once.
    EXPECT_EQ(cv::static_step_window(64, kCap), 64);
    EXPECT_EQ(cv::static_step_window(65, kCap), 128);
    EXPECT_EQ(cv::static_step_window(129, kCap), kCap);
    EXPECT_EQ(cv::static_step_window(1, 40), 40);
}

TEST(CohereV2Decoder, StreamsInOneGraphEqualEachAlone) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    Decoding d(loaded.model());
    // Different frame counts as well as seeds, so the shared graph must keep two cross caches of
    // unequal length apart.
    Stream a = d.stream(7, 32, 11), b = d.stream(4, 32, 12);
    d.greedy({&a, &b}, 5, dynamic);
    // The shorter stream leaves; the other goes on alone.
    for (int step = 0; step < 4; ++step) a.tokens.push_back(d.run({&a}, 1, {a.tokens.back()})[0]);
    Stream a1 = d.stream(7, 32, 11), b1 = d.stream(4, 32, 12);
    // Nine steps match the five shared ones plus the four that the first stream made alone; both
    // routes end with ten tokens.
    d.greedy({&a1}, 9, dynamic);
    d.greedy({&b1}, 5, dynamic);
    EXPECT_EQ(a.tokens, a1.tokens);
    EXPECT_EQ(b.tokens, b1.tokens);
    // Guards the two checks above: if both streams gave the same tokens, rows swapped between them
    // would go unnoticed.
    EXPECT_NE(a.tokens, b.tokens);
}

TEST(CohereV2Decoder, PaddedRowsChangeNoToken) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    Decoding d(loaded.model());
    // pa repeats the seed of a, and pb that of b, so each pair differs in padding alone.
    Stream a = d.stream(6, 32, 21), b = d.stream(6, 32, 22), pa = d.stream(6, 32, 21), pb = d.stream(6, 32, 22);
    d.greedy({&a, &b}, 6, dynamic);
    // greedy() passes these options to the steps only, so the prefill here is unpadded. The padded
    // prefill is covered by the separate runs of c and pc below.
    d.greedy({&pa, &pb}, 6, [](int) {
        cv::DecodeOptions o;
        o.pad_rows = true;
        return o;
    });
    EXPECT_EQ(pa.tokens, a.tokens);
    EXPECT_EQ(pb.tokens, b.tokens);
    std::vector<float> plain, padded;
    Stream c = d.stream(6, 32, 23), pc = d.stream(6, 32, 23);
    d.run({&c}, 4, kPrompt, {}, &plain);
    cv::DecodeOptions o;
    o.pad_rows = true;
    d.run({&pc}, 4, kPrompt, o, &padded);
    // Equal sizes are part of the claim: padding must not add rows to the logits that callers
    // read.
    ASSERT_EQ(plain.size(), padded.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(plain[i], padded[i], 1e-5f);
}

TEST(CohereV2Decoder, HalfPrecisionCacheKeepsTheTokens) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    Decoding d(loaded.model());
    // The same encoder values on both sides; only the element type of the cache differs.
    Stream f32 = d.stream(6, 32, 31), f16 = d.stream(6, 32, 31, GGML_TYPE_F16);
    d.greedy({&f32}, 8, dynamic);
    d.greedy({&f16}, 8, dynamic);
    EXPECT_EQ(f16.tokens, f32.tokens);
    // Shows that init honoured the requested type; otherwise the comparison above could be one of
    // F32 with itself.
    EXPECT_EQ(f16.cache->self_k->type, GGML_TYPE_F16);
}

// K = rms(W_k x per head) * k_norm, V = W_v x, in their cache layouts.
TEST(CohereV2Decoder, CrossCacheMatchesTheReference) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    cv::CohereV2Model & m = loaded.model();
    Decoding d(m);
    const int32_t n = 5;
    Stream s = d.stream(n, 16, 41);
    const cv::HParams & hp = m.hparams;
    const int Dh = hp.dec_head_dim, Hq = hp.dec_n_heads, D = hp.dec_d_model;
    const std::vector<float> K = host_values(s.cache->cross_k), V = host_values(s.cache->cross_v);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const cv::DecBlock & b = m.weights.dec_blocks[static_cast<size_t>(l)];
        const std::vector<float> wk = host_values(b.cross_k_w), wv = host_values(b.cross_v_w),
                                 norm = host_values(b.cross_k_norm);
        for (int t = 0; t < n; ++t) {
            for (int h = 0; h < Hq; ++h) {
                std::vector<double> k(static_cast<size_t>(Dh)), v(static_cast<size_t>(Dh));
                double ss = 0.0;
                for (int j = 0; j < Dh; ++j) {
                    // Start of the weight row that yields component j of head h. Each row has D
                    // inputs, and the heads follow one another in blocks of Dh rows.
                    const size_t row = static_cast<size_t>((h * Dh + j) * D);
                    for (int i = 0; i < D; ++i) {
                        // The braces widen the weight first, so product and sum are carried out in
                        // double precision.
                        k[j] += double{wk[row + i]} * s.enc[static_cast<size_t>(t * D + i)];
                        v[j] += double{wv[row + i]} * s.enc[static_cast<size_t>(t * D + i)];
                    }
                    // Summed over the components of one head only; the normalisation is per head,
                    // not over the whole projection.
                    ss += k[j] * k[j];
                }
                // The epsilon is added to the mean square inside the root, which keeps the factor
                // finite for a head whose components are all zero.
                const double inv = 1.0 / std::sqrt(ss / Dh + hp.dec_rms_norm_eps);
                for (int j = 0; j < Dh; ++j) {
                    // The two caches differ in their inner axes: keys keep the Dh components of a
                    // frame together, values keep the n frames of a component together. With n = 5
                    // and l = h = 0, frame 1 and component 2 are at Dh + 2 in K and at 2 * 5 + 1 =
                    // 11 in V.
                    const size_t ki = static_cast<size_t>(((l * Hq + h) * n + t) * Dh + j);
                    const size_t vi = static_cast<size_t>(((l * Hq + h) * Dh + j) * n + t);
                    // The norm weight is indexed by j alone, so all heads of a layer share it.
                    // Values get neither this scale nor the normalisation.
                    EXPECT_NEAR(K[ki], k[j] * inv * norm[static_cast<size_t>(j)], 1e-5);
                    EXPECT_NEAR(V[vi], v[j], 1e-5);
                }
            }
        }
    }
}

}  // namespace
