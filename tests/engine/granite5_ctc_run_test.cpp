// Granite Speech 5 CTC runs: greedy CTC with probabilities, the result's
// texts and segment, transcribe_run, and batches (padded, serial for a
// missing utterance or a failing batched encoder).
#include "arch/granite5_ctc/run.h"
#include "ctc_fixture.h"
#include "support/granite5_ctc_model.h"
#include "tiny_vocab.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::granite5_ctc;
namespace gc = transcribe::granite5_ctc;
using Loaded = orvel::test::Loaded<gc::Granite5CtcModel, gc::Granite5CtcSession>;

// Has to equal the output width of the model synth::tiny() describes: favouring() writes a bias of
// V values into it, and rows made by frames_of() are copied over its scores tensor.
constexpr int V = 10;

Loaded load(const synth::Spec & spec = synth::tiny()) {
    return Loaded([spec](const std::filesystem::path & p) { synth::write(spec, p); });
}

// One row of V scores per frame, the given class highest.
std::vector<float> frames_of(const std::vector<int> & best) {
    std::vector<float> s;
    // The other classes rise from -1.0 at class 0 to at most -0.1 at class 9, below 2.0, so the
    // row has a single maximum.
    for (int k : best)
        for (int c = 0; c < V; ++c) s.push_back(c == k ? 2.0f : -1.0f + 0.1f * static_cast<float>(c));
    return s;
}

std::vector<int32_t> ids(const std::vector<gc::CtcToken> & tokens) {
    std::vector<int32_t> out;
    for (const gc::CtcToken & t : tokens) out.push_back(t.id);
    return out;
}

TEST(Granite5CtcDecode, GreedyCollapse) {
    struct Case {
        std::vector<int> best;
        std::vector<int32_t> want;
    };
    const int a = 4, b = 7, blank = 0;
    // In the first case a, a merge into one token, the blank lets the next a count as a new one,
    // and b, b merge: a, a, b. In the third the two blanks part the first b from the pair after
    // them.
    const Case cases[] = {
        {{a, a, blank, a, b, b}, {a, a, b}},
        {{blank, blank, blank}, {}},
        {{b, blank, blank, b, b, a}, {b, b, a}},
    };
    // One vector serves all the calls, so a call has to replace what the last one left: the
    // blank-only case expects an empty list right after a case that gave three tokens.
    std::vector<gc::CtcToken> out;
    for (const Case & c : cases) {
        const std::vector<float> s = frames_of(c.best);
        gc::ctc_greedy_collapse(s.data(), static_cast<int>(c.best.size()), V, blank, out);
        EXPECT_EQ(ids(out), c.want);
    }
    // Equal maxima go to the lower class; p = 1 / sum exp(s_j - s_max).
    std::vector<float> tie(V, 0.0f);
    tie[3] = tie[6] = 1.0f;
    gc::ctc_greedy_collapse(tie.data(), 1, V, blank, out);
    ASSERT_EQ(ids(out), (std::vector<int32_t>{3}));
    // Classes 3 and 6 add exp(0) = 1 each and the other eight add exp(-1), about 0.368, so the sum
    // is about 4.943 and p about 0.202.
    EXPECT_NEAR(out[0].p, 1.0 / (2.0 + 8.0 / std::exp(1.0)), 1e-6);
    std::vector<float> dominant(V, 0.0f);
    dominant[5] = 40.0f;
    gc::ctc_greedy_collapse(dominant.data(), 1, V, blank, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].p, 1.0f, 1e-6);
    // Null scores give no tokens even with a frame count of 3. The vector still holds class 5 from
    // the call before, so this also shows that it is emptied on that path.
    gc::ctc_greedy_collapse(nullptr, 3, V, blank, out);
    EXPECT_TRUE(out.empty());
}

TEST(Granite5CtcDecode, ResultTextsAndSegment) {
    const transcribe::Tokenizer tok = orvel::test::sentencepiece({"<blk>", "\u2581\u2581word", "\t\tsecond", "\u2581\n"});
    Loaded g(load());
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    transcribe_session & s = g.session();
    gc::build_result(s, tok, {{1, 0.5f}, {2, 0.25f}, {3, 1.0f}}, 1500);
    EXPECT_EQ(s.raw_text, "  word\t\tsecond \n");
    // Raw text keeps the white space of the pieces, with U+2581 turned into a space; the full text
    // drops it at both ends and shortens the inner run of tabs to one space.
    EXPECT_EQ(s.full_text, "word second");
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[1].text, "\t\tsecond");
    EXPECT_EQ(s.tokens[1].p, 0.25f);
    EXPECT_EQ(s.tokens[2].word_index, -1);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "word second");
    EXPECT_EQ(s.segments[0].t1_ms, 1500);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    EXPECT_TRUE(s.has_result);

    // Building again on the same session must clear the first result. An empty token list still
    // counts as a result, but it gets no segment.
    gc::build_result(s, tok, {}, 1500);
    EXPECT_TRUE(s.has_result);
    EXPECT_TRUE(s.raw_text.empty());
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
}

// A model whose CTC bias gives class `cls` that much more.
synth::Spec favouring(int cls, float by) {
    synth::Spec spec = synth::tiny();
    std::vector<float> bias(V, 0.0f);
    // The edit gives the whole bias tensor, so the other classes get 0. A negative value holds a
    // class back, as BatchesMatchSingleRuns does with the blank.
    bias[static_cast<size_t>(cls)] = by;
    spec.edits.values["enc.ctc_proj.bias"] = bias;
    return spec;
}

std::vector<float> tone(int n, float f = 0.17f) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = 0.3f * std::sin(f * static_cast<float>(i)) + 0.05f * std::sin(0.013f * static_cast<float>(i));
    return s;
}

TEST(Granite5CtcRun, OneClipThroughTheInterface) {
    // A bias of 50 lets class 3 win throughout, so the 37 frames collapse into one token with a
    // probability near 1.
    Loaded g(load(favouring(3, 50.0f)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<float> audio = tone(24000);
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 24000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(g.session().scores.size(), 37u * V);  // 150 hops, 75 rows, halved once
    EXPECT_EQ(std::string(transcribe_full_text(g.handle())), "d");
    EXPECT_EQ(transcribe_returned_timestamp_kind(g.handle()), TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(transcribe_n_tokens(g.handle()), 1);
    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(g.handle(), 0, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.id, 3);
    EXPECT_NEAR(t.p, 1.0f, 1e-5);
    // Token times stay 0 because this model gives no timestamps; the segment alone spans the clip,
    // 24000 samples at 16 kHz being 1500 ms.
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 0);
    ASSERT_EQ(transcribe_n_segments(g.handle()), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(g.handle(), 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1500);

    transcribe_run_params token_times;
    transcribe_run_params_init(&token_times);
    token_times.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    EXPECT_EQ(transcribe_run(g.handle(), audio.data(), 24000, &token_times), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);

    orvel::test::LogLines log;
    // One sample short of a hop of 160.
    EXPECT_EQ(transcribe_run(g.handle(), audio.data(), 159, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("granite5_ctc run: frontend failed on 159 samples (0.01 s) — the clip is too short to produce "
                        "an encoder frame."))
        << log.all();

    // The callback asks to stop whenever it is polled. It comes last because nothing here takes it
    // off the session again.
    g.session().abort_callback = [](void *) { return true; };
    EXPECT_EQ(transcribe_run(g.handle(), audio.data(), 24000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(g.session().aborted);
}

TEST(Granite5CtcRun, FewestSamplesARunTakes) {
    // Three hops make two rows for the one halving; without halvings the
    // front end's reflection needs n_fft / 2 + 1 samples.
    synth::Spec none = synth::tiny();
    none.subsample_layers = {};
    // 480 is three hops of 160 samples, and 257 follows from an n_fft of 512.
    for (const auto & [spec, fewest] : {std::pair{synth::tiny(), 480}, std::pair{none, 257}}) {
        Loaded g(load(spec));
        ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        // The reported minimum must be the very length a run accepts; the runs below try it and
        // one sample less.
        ASSERT_EQ(transcribe_model_get_capabilities(g.session().model, &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.min_samples, fewest);
        const std::vector<float> audio = tone(fewest);
        EXPECT_EQ(transcribe_run(g.handle(), audio.data(), fewest, nullptr), TRANSCRIBE_OK);
        orvel::test::LogLines quiet;
        EXPECT_NE(transcribe_run(g.handle(), audio.data(), fewest - 1, nullptr), TRANSCRIBE_OK);
    }
}

struct Single {
    std::string text;
    std::vector<int32_t> tokens;
};

// Copies the text and ids out of the session, because the next run on it replaces them.
Single single_run(Loaded & g, const std::vector<float> & pcm) {
    EXPECT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
    Single s{g.session().raw_text, {}};
    for (const auto & t : g.session().tokens) s.tokens.push_back(t.id);
    return s;
}

// Probabilities are not compared, so a small difference between the scores of a padded and a
// single pass does not matter as long as text and ids agree.
void expect_set(const transcribe_session::ResultSet & set, const Single & want, const char * what) {
    EXPECT_EQ(set.status, TRANSCRIBE_OK) << what;
    EXPECT_EQ(set.raw_text, want.text) << what;
    std::vector<int32_t> got;
    for (const auto & t : set.tokens) got.push_back(t.id);
    EXPECT_EQ(got, want.tokens) << what;
}

TEST(Granite5CtcRun, BatchesMatchSingleRuns) {
    Loaded g(load(favouring(0, -4.0f)));  // the blank rarely wins
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    // 2000, 1200 and 750 ms: b and c are shorter than a, so the batched pass has to pad them.
    const std::vector<float> a = tone(32000), b = tone(19200, 0.23f), c = tone(12000, 0.05f);
    const Single want[] = {single_run(g, a), single_run(g, b), single_run(g, c)};
    for (const Single & w : want) ASSERT_FALSE(w.tokens.empty()) << "a comparison of empty results shows nothing";

    ASSERT_EQ(g.run_batch({a.data(), b.data(), c.data()}, {32000, 19200, 12000}), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 3u);
    for (int i = 0; i < 3; ++i) expect_set(g.session().results[static_cast<size_t>(i)], want[i], "padded");
    // A segment ends at its own clip's length, 19200 / 16 = 1200 ms, not at the 2000 ms of the
    // longest.
    EXPECT_EQ(g.session().results[1].segments.at(0).t1_ms, 1200);
    EXPECT_EQ(g.session().results[2].segments.at(0).t1_ms, 750);

    // A missing utterance sends the batch through single runs.
    g.session().results.clear();
    // The null entry keeps a positive length, so the pointer is what marks it as missing. It fails
    // alone: the call returns OK and its neighbours keep their results.
    ASSERT_EQ(g.run_batch({a.data(), nullptr, c.data()}, {32000, 19200, 12000}), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 3u);
    expect_set(g.session().results[0], want[0], "serial first");
    EXPECT_EQ(g.session().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(g.session().results[1].has_result);
    expect_set(g.session().results[2], want[2], "serial third");

    // So does a batched encoder pass that fails, once its sets are dropped.
    g.session().results.clear();
    int calls = 0;
    const gc::BatchEncoder failing = [&](gc::Granite5CtcSession &, const gc::Granite5CtcModel &, int32_t,
                                         const std::vector<int32_t> &, gc::EncoderBuild &) {
        ++calls;
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    };
    const float * pcm[] = {a.data(), b.data(), c.data()};
    const int n[] = {32000, 19200, 12000};
    ASSERT_EQ(gc::run_batch_with(g.handle(), pcm, n, 3, nullptr, failing), TRANSCRIBE_OK);
    // One call means that the batched pass is not retried and that the single runs after it do not
    // go through this encoder, where they would fail too.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(g.session().results.size(), 3u);
    for (int i = 0; i < 3; ++i) expect_set(g.session().results[static_cast<size_t>(i)], want[i], "after a failed pass");
}

TEST(Granite5CtcRun, EachUtteranceIsDecodedOverItsOwnFrames) {
    Loaded g(load());
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<float> a = tone(32000), b = tone(19200);  // 100 and 60 rows: 50 and 30 frames
    // The real pass, then scores that are blank inside each utterance and class 5 past its end.
    const gc::BatchEncoder marked = [](gc::Granite5CtcSession & s, const gc::Granite5CtcModel & m, int32_t t_in,
                                       const std::vector<int32_t> & lengths, gc::EncoderBuild & out) {
        // The real encoder has to run first: it fills in the scores tensor, T_out and out_lengths,
        // which the marking below relies on.
        const transcribe_status status = gc::run_encoder(s, m, t_in, lengths, out);
        if (status != TRANSCRIBE_OK) return status;
        EXPECT_EQ(out.out_lengths, (std::vector<int32_t>{50, 30}));
        std::vector<int> best;
        // Utterances lie one after another, T_out rows each. In the second, frames 0 to 29 are
        // blank and those from 30 on are class 5.
        for (int u = 0; u < 2; ++u)
            for (int t = 0; t < out.T_out; ++t) best.push_back(t < out.out_lengths[static_cast<size_t>(u)] ? 0 : 5);
        const std::vector<float> scores = frames_of(best);
        ggml_backend_tensor_set(out.scores, scores.data(), 0, scores.size() * sizeof(float));
        return status;
    };
    const float * pcm[] = {a.data(), b.data()};
    const int n[] = {32000, 19200};
    ASSERT_EQ(gc::run_batch_with(g.handle(), pcm, n, 2, nullptr, marked), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 2u);
    // Decoding the second utterance past its 30 frames would meet class 5 and yield a token, so an
    // empty list shows that the padding was left out.
    for (const auto & set : g.session().results) {
        EXPECT_TRUE(set.has_result);
        EXPECT_TRUE(set.tokens.empty());
    }
}

}  // namespace
