// The Whisper graphs against a double-precision reference over the weights of
// a loaded file: the encoder, the cache-free prefill, the cached decoder, the
// reusable step graph and the batched step; and the refusals of the builders.
// The step graphs serve GPU back ends in a run; their builders do not depend
// on the kind, so they are computed here on the CPU.
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
namespace w = transcribe::whisper;
using orvel::test::GraphRun;
using orvel::test::LogLines;
using orvel::test::Vec;
using orvel::test::WhisperFile;
using orvel::test::WhisperReference;
using orvel::test::get;
using orvel::test::noise;
using orvel::test::set;

// Bound on the difference between the float graphs and the double-precision reference. Comparing
// two float graphs with each other uses a tighter 1e-5.
constexpr double kTol = 1e-4;
// Added to an attention score before the softmax, this leaves a weight of practically zero while
// staying finite. It does not fit a 16-bit float, whose largest magnitude is 65504; see half().
constexpr float kHidden = -1e9f;

double worst(const std::vector<float> & got, const Vec & want) { return orvel::test::max_diff(got, want); }

// Rows [first, first + n) of a [rows][width] reference.
Vec rows(const Vec & all, int width, int first, int n) {
    // The casts make the products 64-bit before they are added to the iterator. With a width of
    // 51865, first = 3 and n = 1 this copies elements 155595 up to, but not including, 207460.
    return Vec(all.begin() + static_cast<ptrdiff_t>(first) * width, all.begin() + static_cast<ptrdiff_t>(first + n) * width);
}

// 0 where visible, hidden elsewhere, for n queries at positions past.. over width keys.
std::vector<float> causal(int width, int n, int past) {
    // One row for each query, one column for each key; everything starts hidden and the loop opens
    // what may be seen.
    std::vector<float> m(static_cast<size_t>(width) * n, kHidden);
    // Query i stands at position past + i and sees the keys up to and including its own. causal(8,
    // 1, 3) opens keys 0 to 3 and hides 4 to 7; the bound on j keeps a row from running into the
    // next.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= past + i && j < width; ++j) m[static_cast<size_t>(i) * width + j] = 0.0f;
    return m;
}

// Hides the padding behind the encoder's real output. cross(256, 6, 100) opens keys 0 to 99 in
// each of six rows and leaves 100 to 255 hidden. The caller must keep valid within width, since
// the inner loop has no bound of its own.
std::vector<float> cross(int width, int n, int valid) {
    std::vector<float> m(static_cast<size_t>(width) * n, kHidden);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < valid; ++j) m[static_cast<size_t>(i) * width + j] = 0.0f;
    return m;
}

// Step graphs take masks of 16-bit floats, and set() compares byte counts, so a float vector would
// be refused. Values below -60000, such as kHidden, are turned into minus infinity explicitly and
// do not depend on how the conversion treats numbers out of range.
std::vector<ggml_fp16_t> half(const std::vector<float> & v) {
    std::vector<ggml_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(std::isinf(v[i]) || v[i] < -6e4f ? -INFINITY : v[i]);
    return h;
}

// The tests share one loaded model, so they must leave its weights alone; caches, encoder outputs
// and graphs are made anew in the tests.
class WhisperGraphs : public orvel::test::TinyWhisperSuite {
protected:
    const w::WhisperModel & model() const { return file_->whisper(); }
    // Takes the weights from the writer and not from the loaded model, so a tensor that the loader
    // misplaced or changed would show up as a difference in the results.
    WhisperReference reference() const { return WhisperReference(*file_->writer, file_->dims()); }

    // Fills the one-stream cross cache from an encoder output [t_enc][D].
    void fill_cross(GraphRun & run, w::WhisperKvCache & cache, const std::vector<float> & enc, int t_enc) {
        // Lives only for this call: once the graph has run, the cache holds the projected keys and
        // values, and the encoder output is no longer needed.
        w::WhisperEncOut out;
        // A fatal check in a helper leaves the helper alone and not the test that called it; the
        // caller goes on with a cache that is not filled.
        ASSERT_TRUE(w::enc_out_init(out, model().primary_backend, 64, t_enc));
        set(out.tensor, enc);
        const w::WhisperDecoderGraph g =
            w::build_cross_kv_graph(run.ctx(), model().weights, model().hparams, cache, out.tensor, t_enc);
        // There is nothing to fill in, because the encoder output has its own buffer and was
        // written above, before the graph was built.
        run.compute(g.graph, [] {});
        // Drops the metadata of this graph, and with it that of any graph the caller built in the
        // same run, so callers must have read their results before calling.
        run.fresh();
    }
};

TEST_F(WhisperGraphs, EncoderMatchesTheReferenceWithAndWithoutFlash) {
    // The second convolution has stride 2, so 200 mel frames become the 100 output positions
    // checked below.
    const int frames = 200;
    const std::vector<float> mel = noise(static_cast<size_t>(frames) * 80, 1.0f, 11);
    // Computed once and used for both attention paths, so the two are held to the same numbers.
    const Vec want = reference().encoder(Vec(mel.begin(), mel.end()), frames);
    for (bool flash : {false, true}) {
        GraphRun run(*file_->model);
        const w::WhisperEncoderGraph g = w::build_encoder_graph(run.ctx(), model().weights, model().hparams, frames, flash);
        ASSERT_NE(g.out, nullptr);
        // ggml puts the fastest-running dimension first: ne[0] is the model width and ne[1] is
        // time.
        EXPECT_EQ(g.out->ne[0], 64);
        EXPECT_EQ(g.out->ne[1], 100);
        EXPECT_EQ(g.block_outs.size(), 2u);
        // Inputs can be written only inside the callback, since compute() gives the graph its
        // memory just before calling it.
        run.compute(g.graph, [&] { set(g.mel_in, mel); });
        EXPECT_LT(worst(get(g.out), want), kTol) << "flash " << flash;
    }
}

TEST_F(WhisperGraphs, PrefillCachedDecoderAndStepGraphAgree) {
    const int t_enc = 100, n = 6;
    const std::vector<int32_t> prompt = {50258, 50259, 50359, 256, 300, 51000};
    const std::vector<float> enc = noise(static_cast<size_t>(t_enc) * 64, 1.0f, 5);
    const Vec logits = reference().decoder(prompt, Vec(enc.begin(), enc.end()), t_enc);
    // The prefill graph, and the cached decoder with raw unset, return log probabilities, while
    // raw output and the step graph return logits. The reference is therefore kept in both forms.
    const Vec log_probs = orvel::test::log_softmax_rows(logits, 51865);
    const int V = 51865;

    for (bool flash : {false, true}) {
        // Puts the attention path into the message of any failure in this scope, including those
        // raised inside the helpers.
        SCOPED_TRACE(flash ? "flash" : "no flash");
        GraphRun run(*file_->model);
        const w::WhisperDecoderGraph pre =
            w::build_decoder_prefill_graph(run.ctx(), model().weights, model().hparams, n, t_enc, flash);
        // No cross mask is set here: the encoder output is passed at its exact length, without
        // padding to hide.
        run.compute(pre.graph, [&] {
            set(pre.token_ids, prompt);
            set(pre.encoder_out, enc);
            set(pre.causal_mask, causal(n, n, 0));
        });
        EXPECT_LT(worst(get(pre.out), log_probs), kTol);
        run.fresh();

        // The cached decoder: all six at once, then three and one at a time.
        w::WhisperKvCache cache;
        ASSERT_TRUE(w::kv_cache_init(cache, model().primary_backend, 448, t_enc, 64, 2, GGML_TYPE_F32));
        // The cross rows are rounded up to a multiple of 256: 100 becomes 256 here, and 1500
        // becomes 1536 in RefusalsAndShapes.
        EXPECT_EQ(cache.cross_cap, 256);
        // Must come before any decoding, which reads the encoder's keys and values from the cache
        // alone.
        fill_cross(run, cache, enc, t_enc);
        // Decodes count tokens of the prompt starting at position past, on top of what earlier
        // calls left in the cache. The caller has to have decoded the positions before past
        // already.
        const auto cached = [&](int count, int past, bool raw) {
            const w::WhisperDecoderGraph g = w::build_decoder_graph_kv(run.ctx(), model().weights, model().hparams,
                                                                       cache, count, past, t_enc, 1, raw, flash);
            // The mask spans the cache's capacity, not the 100 valid rows, so the caller has to
            // hide the other 156.
            EXPECT_EQ(g.cross_mask->ne[0], 256);
            std::vector<int32_t> ids(prompt.begin() + past, prompt.begin() + past + count), pos(count);
            for (int i = 0; i < count; ++i) pos[static_cast<size_t>(i)] = past + i;
            run.compute(g.graph, [&] {
                set(g.token_ids, ids);
                set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
                // A single token has no causal mask, as it may see all the rows the graph attends.
                // With several tokens the width is past + count, because the padding passed above
                // is 1.
                if (g.causal_mask) set(g.causal_mask, causal(past + count, count, past));
                set(g.cross_mask, cross(256, count, t_enc));
            });
            // The values are copied out before fresh() frees the context that describes the output
            // tensor.
            std::vector<float> out = get(g.out);
            run.fresh();
            return out;
        };
        EXPECT_LT(worst(cached(n, 0, false), log_probs), kTol);
        // Starts over at position 0 in the same cache. Rows 3 to 5 still hold values from the call
        // above, but this graph attends only its first three rows.
        EXPECT_LT(worst(cached(3, 0, true), rows(logits, V, 0, 3)), kTol);
        // Each step depends on the rows written before it, so an error in storing or reading the
        // cache shows from the first of these steps on.
        for (int i = 3; i < n; ++i) EXPECT_LT(worst(cached(1, i, true), rows(logits, V, i, 1)), kTol) << i;

        // The step graph, built once and computed for each of the last three tokens.
        cached(3, 0, true);
        // Eight attended rows are enough for six positions. Unlike the graphs above, the step
        // graph has a fixed width, so rows past the current token, stale or not yet written, have
        // to be hidden by the mask.
        const int width = 8;
        const w::WhisperStepGraph step =
            w::build_step_graph(run.ctx(), model().weights, model().hparams, cache, width, t_enc, flash);
        ASSERT_NE(step.graph, nullptr);
        EXPECT_EQ(step.cross_mask->ne[0], 256);
        // Nothing is rebuilt between tokens: compute() allocates the same graph again and only the
        // inputs change. The position picks the embedding and kv_idx the cache row that receives
        // the new key and value; here both are i. At i = 3 the mask opens rows 0 to 3 of the 8.
        for (int i = 3; i < n; ++i) {
            run.compute(step.graph, [&] {
                set(step.token_ids, std::vector<int32_t>{prompt[static_cast<size_t>(i)]});
                set(step.pos_ids, std::vector<int32_t>{i});
                set(step.kv_idx, std::vector<int64_t>{i});
                set(step.self_mask, half(causal(width, 1, i)));
                set(step.cross_mask, cross(256, 1, t_enc));
            });
            EXPECT_LT(worst(get(step.logits), rows(logits, V, i, 1)), kTol) << i;
        }
    }
}

TEST_F(WhisperGraphs, BatchedStepEqualsTwoSingleSteps) {
    const int t_enc = 40, n = 4, width = 8, V = 51865;
    // The prompts differ in their second and last tokens, and the encoder outputs come from
    // different seeds, so results mixed up between the streams could not pass.
    const std::vector<std::vector<int32_t>> tokens = {{50258, 50259, 50359, 300}, {50258, 50262, 50359, 256}};
    const std::vector<float> enc0 = noise(static_cast<size_t>(t_enc) * 64, 1.0f, 21);
    const std::vector<float> enc1 = noise(static_cast<size_t>(t_enc) * 64, 1.0f, 22);

    // Two single streams, one step graph each.
    std::vector<std::vector<float>> single(2);
    for (int b = 0; b < 2; ++b) {
        GraphRun run(*file_->model);
        w::WhisperKvCache cache;
        ASSERT_TRUE(w::kv_cache_init(cache, model().primary_backend, 448, t_enc, 64, 2, GGML_TYPE_F32));
        fill_cross(run, cache, b == 0 ? enc0 : enc1, t_enc);
        const w::WhisperStepGraph step =
            w::build_step_graph(run.ctx(), model().weights, model().hparams, cache, width, t_enc, true);
        // Starts from an empty self cache, without a prefill: the step graph itself writes rows 0
        // to 3, one in each round.
        for (int i = 0; i < n; ++i) {
            run.compute(step.graph, [&] {
                set(step.token_ids, std::vector<int32_t>{tokens[b][static_cast<size_t>(i)]});
                set(step.pos_ids, std::vector<int32_t>{i});
                set(step.kv_idx, std::vector<int64_t>{i});
                set(step.self_mask, half(causal(width, 1, i)));
                set(step.cross_mask, cross(256, 1, t_enc));
            });
            const std::vector<float> out = get(step.logits);
            // Appending the rounds gives a [4][51865] table for each stream, in the layout of the
            // reference.
            single[b].insert(single[b].end(), out.begin(), out.end());
        }
        const Vec want = reference().decoder(tokens[b], Vec((b == 0 ? enc0 : enc1).begin(), (b == 0 ? enc0 : enc1).end()), t_enc);
        // The single streams are first held to the reference, so that agreement with them below
        // means that the batched step is right and not merely equally wrong.
        EXPECT_LT(worst(single[b], want), kTol) << b;
    }

    GraphRun run(*file_->model);
    w::WhisperKvCache cache;
    ASSERT_TRUE(w::kv_cache_init_batched(cache, model().primary_backend, 448, t_enc, 64, 2, 2, GGML_TYPE_F32));
    // The batched cache does not round up its cross rows: 40 stays 40. There is no padding to
    // hide, which is why the cross mask below is all zeros.
    EXPECT_EQ(cache.cross_cap, t_enc);
    // Takes the encoder outputs as an input of the graph, where the one-stream builder is given a
    // tensor that is already filled.
    const w::WhisperDecoderGraph fill = w::build_cross_kv_graph_batched(run.ctx(), model().weights, model().hparams, cache, t_enc, 2);
    // The streams lie one after the other, 40 x 64 = 2560 values for each.
    std::vector<float> both = enc0;
    both.insert(both.end(), enc1.begin(), enc1.end());
    run.compute(fill.graph, [&] { set(fill.encoder_out, both); });
    run.fresh();
    const w::WhisperStepGraph step =
        w::build_step_graph_batched(run.ctx(), model().weights, model().hparams, cache, width, t_enc, 2, true);
    ASSERT_NE(step.graph, nullptr);
    for (int i = 0; i < n; ++i) {
        // Each input carries the values of stream 0 and then those of stream 1. Both advance
        // together, so they share the position and the cache row number, and the cross mask has 2
        // x 40 entries.
        run.compute(step.graph, [&] {
            set(step.token_ids, std::vector<int32_t>{tokens[0][static_cast<size_t>(i)], tokens[1][static_cast<size_t>(i)]});
            set(step.pos_ids, std::vector<int32_t>{i, i});
            set(step.kv_idx, std::vector<int64_t>{i, i});
            std::vector<float> self = causal(width, 1, i);
            self.insert(self.end(), self.begin(), self.end());
            set(step.self_mask, half(self));
            set(step.cross_mask, half(std::vector<float>(static_cast<size_t>(2 * t_enc), 0.0f)));
        });
        const std::vector<float> out = get(step.logits);
        for (int b = 0; b < 2; ++b) {
            // The output of a round holds one row of logits for each stream, so it is cut by
            // stream; the single-stream table is cut by step.
            const std::vector<float> mine(out.begin() + static_cast<ptrdiff_t>(b) * V, out.begin() + static_cast<ptrdiff_t>(b + 1) * V);
            const std::vector<float> alone(single[b].begin() + static_cast<ptrdiff_t>(i) * V,
                                           single[b].begin() + static_cast<ptrdiff_t>(i + 1) * V);
            EXPECT_LT(orvel::test::max_diff(mine, alone), 1e-5) << "stream " << b << " step " << i;
        }
    }
}

// The scripted decoder of the test kit: greedy choice after each position is the script's token.
TEST(WhisperScript, GreedyDecodingFollowsTheScript) {
    synth::Spec spec = synth::tiny();
    const synth::Vocabulary v = synth::vocabulary(spec.n_vocab);
    const std::vector<int32_t> prompt = {v.sot, v.language("en"), v.transcribe};
    // word(0) and ts(50) each appear twice with different successors, so a model that looked only
    // at the last token could not follow this script; the choice has to come from the position.
    const std::vector<int32_t> script = {v.ts(0), v.word(0), v.word(1), v.ts(50), v.ts(50), v.word(0), v.eot};
    spec.script = synth::follow(3, script);
    // The first entry answers to position 0, before the script proper begins, and is set apart
    // here so that the first row predicts the no-speech token.
    spec.script[0] = v.nospeech;
    const WhisperFile f(spec);
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    const auto & m = f.whisper();
    std::vector<int32_t> tokens = prompt;
    // The last script token is predicted but not fed back, so the input has 3 + 6 = 9 tokens for 7
    // predictions.
    tokens.insert(tokens.end(), script.begin(), script.end() - 1);
    const int n = static_cast<int>(tokens.size()), V = spec.n_vocab;
    GraphRun run(*f.model);
    // Uses the encoder length of a full window, 1500 positions. The encoder output is set to
    // noise, so the script has to win whatever the audio says.
    const w::WhisperDecoderGraph g = w::build_decoder_prefill_graph(run.ctx(), m.weights, m.hparams, n, 1500, false);
    run.compute(g.graph, [&] {
        set(g.token_ids, tokens);
        set(g.encoder_out, noise(static_cast<size_t>(1500) * 64, 1.0f, 3));
        set(g.causal_mask, causal(n, n, 0));
    });
    const std::vector<float> lp = get(g.out);
    const auto argmax = [&](int row) {
        const auto first = lp.begin() + static_cast<ptrdiff_t>(row) * V;
        return static_cast<int32_t>(std::max_element(first, first + V) - first);
    };
    EXPECT_EQ(argmax(0), v.nospeech);
    // These are log probabilities: above -0.001 means a probability of more than 0.999.
    EXPECT_GT(lp[static_cast<size_t>(v.nospeech)], -1e-3f);
    for (size_t i = 0; i < script.size(); ++i) {
        // The row of a token predicts the one after it. Row 2, the last prompt token, gives
        // script[0], and row 8 gives the closing script[6].
        EXPECT_EQ(argmax(2 + static_cast<int>(i)), script[i]) << i;
        EXPECT_GT(lp[static_cast<size_t>(2 + i) * V + script[i]], -1e-3f) << "the script's token is all but certain";
    }
}

TEST_F(WhisperGraphs, RefusalsAndShapes) {
    GraphRun run(*file_->model);
    const auto & wt = model().weights;
    const auto & hp = model().hparams;
    {
        LogLines log;
        // A refusal by a builder is a result whose graph is null, together with a log line. The
        // cases here are an odd frame count, 3002 / 2 = 1501 positions, one more than the model
        // has, and no frames.
        EXPECT_EQ(w::build_encoder_graph(run.ctx(), wt, hp, 2999, false).graph, nullptr);
        EXPECT_TRUE(log.has("whisper encoder: n_mel_frames=2999 must be even (stride-2 conv2 would produce fractional T_enc)"));
        EXPECT_EQ(w::build_encoder_graph(run.ctx(), wt, hp, 3002, false).graph, nullptr);
        EXPECT_TRUE(log.has("whisper encoder: T_enc=1501 exceeds max_source_positions=1500"));
        EXPECT_EQ(w::build_encoder_graph(run.ctx(), wt, hp, 0, false).graph, nullptr);
        EXPECT_TRUE(log.has("whisper encoder: invalid arg"));
    }
    // The longest input accepted, 3000 frames for 1500 positions. The graphs in this test are
    // built and never computed, so they can share one context without fresh().
    const w::WhisperEncoderGraph full = w::build_encoder_graph(run.ctx(), wt, hp, 3000, false);
    ASSERT_NE(full.out, nullptr);
    EXPECT_EQ(full.out->ne[1], 1500);

    w::WhisperKvCache cache;
    {
        LogLines log;
        EXPECT_FALSE(w::kv_cache_init(cache, model().primary_backend, 448, 1500, 64, 2, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.has("whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
        EXPECT_FALSE(w::kv_cache_init_batched(cache, model().primary_backend, 448, 1500, 64, 2, 2, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.has("whisper kv_cache(batched): unsupported kv_type=8"));
    }
    // The same object was refused twice above; its setup now succeeds, so a failed attempt leaves
    // it fit for use.
    ASSERT_TRUE(w::kv_cache_init(cache, model().primary_backend, 448, 1500, 64, 2, GGML_TYPE_F16));
    EXPECT_EQ(cache.cross_cap, 1536);
    // Keys of both layers lie in one flat tensor: 2 layers x 64 x 1536 rows for cross attention,
    // and the same with 448 rows for self attention.
    EXPECT_EQ(cache.k_cross->ne[0], 2 * 64 * 1536);
    EXPECT_EQ(cache.k_self->ne[0], 2 * 64 * 448);
    // The padded cross rows get a mask input: 1536 columns, the last 36 hidden.
    const w::WhisperStepGraph step = w::build_step_graph(run.ctx(), wt, hp, cache, 256, 1500, true);
    ASSERT_NE(step.cross_mask, nullptr);
    EXPECT_EQ(step.cross_mask->ne[0], 1536);
    const w::WhisperDecoderGraph one = w::build_decoder_graph_kv(run.ctx(), wt, hp, cache, 1, 0, 1500, 1, false, true);
    EXPECT_EQ(one.causal_mask, nullptr);
    // A single token drops the causal mask but keeps the cross mask, since the padded rows have to
    // be hidden however many tokens are decoded.
    EXPECT_EQ(one.cross_mask->ne[0], 1536);

    // The attended rows: n_kv rounded up to the padding, at most n_ctx.
    struct Pad {
        int n_ctx, n_tokens, n_past, kv_pad, attended;
    };
    // 45 rows round up to 64 with a padding of 32, but stop at 50 when the cache has no more. In
    // the last row 43 + 2 = 45 stays as it is with a padding of 1.
    for (const Pad & p : std::vector<Pad>{{448, 45, 0, 32, 64}, {50, 45, 0, 32, 50}, {448, 2, 43, 1, 45}}) {
        w::WhisperKvCache c;
        ASSERT_TRUE(w::kv_cache_init(c, model().primary_backend, p.n_ctx, 1500, 64, 2, GGML_TYPE_F16));
        const w::WhisperDecoderGraph g =
            w::build_decoder_graph_kv(run.ctx(), wt, hp, c, p.n_tokens, p.n_past, 1500, p.kv_pad, false, false);
        // Each of the rows decodes at least two tokens, because a single one would have no mask
        // whose width could be read.
        ASSERT_NE(g.causal_mask, nullptr);
        EXPECT_EQ(g.causal_mask->ne[0], p.attended) << p.n_ctx << " " << p.kv_pad;
    }

    LogLines log;
    EXPECT_EQ(w::build_decoder_prefill_graph(run.ctx(), wt, hp, 1, 1500, false).causal_mask, nullptr);
    EXPECT_EQ(w::build_decoder_prefill_graph(run.ctx(), wt, hp, 449, 1500, false).graph, nullptr);
    EXPECT_TRUE(log.has("whisper decoder: seq_len=449 exceeds max_target_positions=448"));
    // The limit applies to past and new tokens together: 447 + 2 = 449, though either number alone
    // would fit.
    EXPECT_EQ(w::build_decoder_graph_kv(run.ctx(), wt, hp, cache, 2, 447, 1500, 1, false, false).graph, nullptr);
    EXPECT_TRUE(log.has("whisper decoder_kv: n_kv=449 exceeds n_ctx=448"));
    EXPECT_EQ(w::build_step_graph(run.ctx(), wt, hp, cache, 449, 1500, true).graph, nullptr);
    EXPECT_TRUE(log.has("whisper step: max_n_kv=449 exceeds kv_cache.n_ctx=448"));
    EXPECT_EQ(w::build_cross_kv_graph(run.ctx(), wt, hp, cache, nullptr, 1500).graph, nullptr);
    EXPECT_TRUE(log.has("whisper cross_kv: invalid arg"));

    w::WhisperKvCache batched;
    ASSERT_TRUE(w::kv_cache_init_batched(batched, model().primary_backend, 448, 1500, 64, 2, 2, GGML_TYPE_F16));
    EXPECT_EQ(batched.cross_cap, 1500);
    EXPECT_EQ(batched.n_batch, 2);
    const w::WhisperStepGraph no_flash = w::build_step_graph_batched(run.ctx(), wt, hp, batched, 256, 1500, 2, false);
    EXPECT_EQ(no_flash.graph, nullptr);
    // The batch size is filled in even on a refusal, so the null graph is what tells a failure and
    // not the other fields.
    EXPECT_EQ(no_flash.n_batch, 2);
    EXPECT_TRUE(log.has("whisper step(batched): requires flash path"));
    batched.free();
    // Freeing clears the tensors and sets the batch size back to 1 but leaves n_ctx at its old
    // value, so n_ctx does not show whether a cache is allocated; k_self does.
    EXPECT_EQ(batched.n_ctx, 448);
    EXPECT_EQ(batched.n_batch, 1);
    EXPECT_EQ(batched.k_self, nullptr);
}

}  // namespace
