// MedASR encoder and runs: frame counts, the graph against a plain
// double-precision loop, flash and softmax attention, greedy CTC with token
// times, short and long clips, and padded batches.
#include "arch/medasr/encoder.h"
#include "arch/medasr/run.h"
#include "ctc_fixture.h"
#include "medasr_reference.h"
#include "support/medasr_model.h"
#include "support/scoped_env.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::medasr;
namespace ma = transcribe::medasr;
using Loaded = orvel::test::Loaded<ma::MedAsrModel, ma::MedAsrSession>;
using orvel::test::LogLines;

// Number of CTC classes in the synthetic model, equal to the ten pieces listed further down. Score
// rows are this long, so changing the model's vocabulary means changing this too.
constexpr int V = 10;

// The callback holds its own copy of the spec, so it does not refer to the caller's temporary.
Loaded load(const synth::Spec & spec = synth::tiny()) {
    return Loaded([spec](const std::filesystem::path & p) { synth::write(spec, p); });
}

// A repeatable test signal. f is in radians per sample, so 0.17 at 16 kHz is about 433 Hz; the two
// sines together stay within 0.35.
std::vector<float> tone(int n, float f = 0.17f) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = 0.3f * std::sin(f * static_cast<float>(i)) + 0.05f * std::sin(0.013f * static_cast<float>(i));
    return s;
}

// One row of V scores per frame, the given class highest.
std::vector<float> frames_of(const std::vector<int> & best) {
    std::vector<float> s;
    // The other classes run from -1.0 up to -0.1 at class 9, below the 2.0 of the chosen one, so
    // the best class of a row is never a tie.
    for (int k : best)
        for (int c = 0; c < V; ++c) s.push_back(c == k ? 2.0f : -1.0f + 0.1f * static_cast<float>(c));
    return s;
}

// A 4 MiB context with no_alloc set: tensors get shapes and ops but no data, so graphs made in it
// can be inspected but not computed.
ggml_context_ptr graph_context() { return ggml_context_ptr(ggml_init(ggml_init_params{4u << 20, nullptr, true})); }

bool has_op(ggml_cgraph * graph, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
        if (ggml_graph_node(graph, i)->op == op) return true;
    return false;
}

TEST(MedAsrEncoder, FrameCountsAndMasks) {
    Loaded g(load());
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const auto & m = g.model();
    EXPECT_EQ(ma::encoder_frames(m.hparams, 100), 24);  // 49 after the first convolution
    // Seven frames become 3 and then 1. Six become 2, fewer than the kernel of three needs, so
    // none are left.
    EXPECT_EQ(ma::encoder_frames(m.hparams, 7), 1);
    EXPECT_EQ(ma::encoder_frames(m.hparams, 6), 0);
    const ggml_context_ptr c = graph_context();
    // The last argument asks for padding masks, yet a batch of one gets none and keeps the flash
    // op.
    const ma::EncoderBuild one = ma::build_encoder_graph(c.get(), m.weights, m.hparams, 100, "CPU", 1, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.conv0->ne[0], 49);
    EXPECT_EQ(one.scores->ne[1], 24);
    EXPECT_EQ(one.scores_time->ne[0], 24);
    EXPECT_EQ(one.attn_pad_mask, nullptr);  // one utterance never pads
    EXPECT_TRUE(has_op(one.graph, GGML_OP_FLASH_ATTN_EXT));
    const ma::EncoderBuild equal = ma::build_encoder_graph(c.get(), m.weights, m.hparams, 100, "CPU", 2, false);
    EXPECT_EQ(equal.attn_pad_mask, nullptr);
    EXPECT_EQ(equal.conv_pad_mask, nullptr);
    // With two utterances and padding requested, both masks exist and the flash op is gone from
    // the graph.
    const ma::EncoderBuild padded = ma::build_encoder_graph(c.get(), m.weights, m.hparams, 100, "CPU", 2, true);
    ASSERT_NE(padded.attn_pad_mask, nullptr);
    EXPECT_EQ(padded.conv_pad_mask->ne[2], 2);
    EXPECT_FALSE(has_op(padded.graph, GGML_OP_FLASH_ATTN_EXT));
    {
        // The variable is set before the graph is built, and that is enough for it to leave out
        // the flash op.
        const orvel::test::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        EXPECT_FALSE(has_op(ma::build_encoder_graph(c.get(), m.weights, m.hparams, 100, "CPU", 1, false).graph,
                            GGML_OP_FLASH_ATTN_EXT));
    }
    LogLines log;
    EXPECT_EQ(ma::build_encoder_graph(c.get(), m.weights, m.hparams, 6, "CPU", 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("medasr encoder: 6 mel frames give no encoder frame (at least 7 needed)")) << log.all();
}

TEST(MedAsrEncoder, ResidualWeightsOfOneAddNoScaling) {
    synth::Spec ones = synth::tiny();
    ones.ff_residual_w0 = ones.ff_residual_w1 = ones.conv_residual_w0 = ones.conv_residual_w1 = 1.0f;
    synth::Spec halves = ones;
    halves.ff_residual_w0 = halves.ff_residual_w1 = 0.5f;
    // Counts the scale ops in a 40-frame graph for a spec. Such ops may also come from elsewhere
    // in the encoder, so the test compares two counts instead of expecting a fixed one.
    const auto scalings = [](const synth::Spec & spec) {
        Loaded g(load(spec));
        EXPECT_EQ(g.status, TRANSCRIBE_OK) << g.log;
        const ggml_context_ptr c = graph_context();
        const ma::EncoderBuild b = ma::build_encoder_graph(c.get(), g.model().weights, g.model().hparams, 40, "CPU", 1, false);
        int n = 0;
        // The comparison adds 1 for a scale node and 0 for any other.
        for (int i = 0; i < ggml_graph_n_nodes(b.graph); ++i) n += ggml_graph_node(b.graph, i)->op == GGML_OP_SCALE;
        return n;
    };
    const int plain = scalings(ones);
    EXPECT_EQ(scalings(halves), plain + 4 * 2);  // two feed-forward residuals, both operands, two layers
}

// A set of residual weights, a kernel type and a clip length, with the largest score difference
// allowed. The F16 row is given 2e-2, two hundred times the F32 tolerance.
struct GraphCase {
    const char * what;
    float ff_w0, ff_w1, conv_w0, conv_w1;
    ggml_type conv_type;
    int samples;
    double tolerance;
};

TEST(MedAsrEncoder, MatchesTheDoublePrecisionLoop) {
    // The second row has unequal convolution weights, 0.7 and 1.3, so a graph that swapped the two
    // operands would not match.
    const GraphCase cases[] = {
        {"weighted feed-forward residuals", 1.0f, 0.5f, 1.0f, 1.0f, GGML_TYPE_F32, 16000, 1e-4},
        {"weighted convolution residual", 0.5f, 0.5f, 0.7f, 1.3f, GGML_TYPE_F32, 9000, 1e-4},
        {"F16 kernels", 1.0f, 0.5f, 1.0f, 1.0f, GGML_TYPE_F16, 12000, 2e-2},
    };
    for (const GraphCase & c : cases) {
        synth::Spec spec = synth::tiny();
        spec.ff_residual_w0 = c.ff_w0;
        spec.ff_residual_w1 = c.ff_w1;
        spec.conv_residual_w0 = c.conv_w0;
        spec.conv_residual_w1 = c.conv_w1;
        spec.conv_type = c.conv_type;
        Loaded g(load(spec));
        ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
        const std::vector<float> audio = tone(c.samples);
        ASSERT_EQ(transcribe_run(g.handle(), audio.data(), c.samples, nullptr), TRANSCRIBE_OK) << c.what;
        // The session keeps its features flat with 8 mel bins per frame, hence the division.
        const int mel_frames = static_cast<int>(g.session().features.size() / 8);
        // One frame for the first 400-sample window and one for each further whole hop: 9000
        // samples give 8600 / 160 + 1 = 54.
        EXPECT_EQ(mel_frames, (c.samples - 400) / 160 + 1) << c.what;
        // The loop is fed the features the run itself computed, so the comparison covers the
        // encoder and not the mel front end.
        const std::vector<double> want = medasr_reference::encoder(g.model(), g.session().features, mel_frames);
        const std::vector<float> & got = g.session().scores;
        ASSERT_EQ(got.size(), want.size()) << c.what;
        double worst = 0.0, largest = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - want[i]));
            largest = std::max(largest, std::abs(want[i]));
        }
        // Without this, two outputs that are both close to zero would pass the comparison and
        // prove nothing.
        EXPECT_GT(largest, 0.1) << c.what;
        EXPECT_LT(worst, c.tolerance) << c.what;
    }
}

TEST(MedAsrEncoder, SoftmaxAttentionGivesTheFlashScores) {
    Loaded g(load());
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<float> audio = tone(16000);
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(g.session().scores.size(), 23u * V);  // 98 mel frames, 48 after the first convolution
    // A copy, because the next run replaces the session's scores.
    const std::vector<float> flash = g.session().scores;
    const orvel::test::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    const std::vector<float> & plain = g.session().scores;
    ASSERT_EQ(plain.size(), flash.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(plain[i], flash[i], 1e-4) << i;
}

TEST(MedAsrDecode, GreedyCtcSkipsTheReservedClasses) {
    std::vector<int32_t> ids, frames;
    // Frames 0 and 1 merge into one token. The blank at frame 2 and the reserved class 2 at frame
    // 4 emit nothing but do end the repeat, so the 5s at frames 3 and 5 count as new tokens.
    const std::vector<float> s = frames_of({5, 5, 0, 5, 2, 5});
    ma::decode_ctc_greedy(s.data(), V, 6, 0, ids, frames);
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 5, 5}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 5}));
    const std::vector<float> reserved = frames_of({1, 3, 3, 7, 7});
    // The same vectors are passed again without clearing, so the decoder must drop the old
    // contents itself. Classes 1 and 3 are reserved, which leaves the 7 that starts at frame 3.
    ma::decode_ctc_greedy(reserved.data(), V, 5, 0, ids, frames);
    EXPECT_EQ(ids, (std::vector<int32_t>{7}));
    EXPECT_EQ(frames, (std::vector<int32_t>{3}));
}

TEST(MedAsrDecode, TokensSpanTheModelsOwnFrameLength) {
    synth::Spec spec = synth::tiny();
    spec.hop_length = 128;  // 32 ms per encoder frame
    spec.pieces = {"<blk>", "x", "y", "z", "\u2581\u2581two", "\u2581one", "six", "seven", "eight", "nine"};
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    std::vector<int> best(20, 0);
    // Class 5 at frame 12 must start at 12 * 32 = 384 ms and end one frame later at 416; class 6
    // at frame 15 starts at 480.
    best[12] = 5;
    best[15] = 6;
    const std::vector<float> s = frames_of(best);
    ma::build_result(g.session(), g.model(), s.data(), 20);
    const auto & tokens = g.session().tokens;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].t0_ms, 384);
    EXPECT_EQ(tokens[0].t1_ms, 416);
    EXPECT_EQ(tokens[0].text, "\u2581one");
    EXPECT_EQ(tokens[1].t0_ms, 480);
    // The raw text keeps the space from the first piece's mark and the full text drops it, while
    // the token's own text above still has the mark.
    EXPECT_EQ(g.session().raw_text, " onesix");
    EXPECT_EQ(g.session().full_text, "onesix");
    EXPECT_EQ(g.session().timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);

    best.assign(20, 0);
    best[2] = 4;
    const std::vector<float> two = frames_of(best);
    ma::build_result(g.session(), g.model(), two.data(), 20);
    EXPECT_EQ(g.session().full_text, " two");  // only one leading space goes
    // Frames past T are not decoded.
    ma::build_result(g.session(), g.model(), two.data(), 2);
    // The one token sits at frame 2 and T = 2 covers frames 0 and 1. A decode that yields no token
    // still counts as a result.
    EXPECT_TRUE(g.session().tokens.empty());
    EXPECT_TRUE(g.session().has_result);
}

TEST(MedAsrRun, ShortAndLongClips) {
    synth::Spec spec = synth::tiny();
    // Ten positions are few enough for a one-second clip of 23 encoder frames to go past the
    // limit.
    spec.max_pos_emb = 10;
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const int fewest = g.model().caps.min_samples;
    const std::vector<float> audio = tone(16000);
    EXPECT_EQ(transcribe_run(g.handle(), audio.data(), fewest, nullptr), TRANSCRIBE_OK);
    {
        LogLines log;
        // One sample short of the minimum: (1359 - 400) / 160 + 1 = 6 mel frames, one below the
        // seven needed.
        EXPECT_EQ(transcribe_run(g.handle(), audio.data(), fewest - 1, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
        EXPECT_TRUE(log.has("medasr run: 1359 samples give 6 mel frames; one encoder frame needs 7")) << log.all();
        // 399 samples do not fill a single 400-sample window, and that is an invalid argument
        // rather than audio that is too short.
        EXPECT_EQ(transcribe_run(g.handle(), audio.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    // Created after the inner collector has gone, since that one's destructor turns logging off.
    LogLines log;
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
    // Going past the range gives a warning and the run still succeeds. 23 frames of 40 ms are 920
    // ms, printed as 0.9 s.
    EXPECT_TRUE(log.has("medasr run: audio is 0.9 s (23 encoder frames), beyond the 10-frame RoPE range this model was "
                        "trained on; transcription may be degraded past this point. See "
                        "transcribe_capabilities.max_audio_ms."))
        << log.all();
    EXPECT_TRUE(transcribe_n_tokens(g.handle()) >= 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(g.handle()), TRANSCRIBE_TIMESTAMPS_TOKEN);
}

// What one run produced, kept so that the batched result of the same clip can be compared with it.
struct Single {
    std::vector<int32_t> ids;
    std::vector<int64_t> t0;
    std::vector<float> scores;
};

// Fills ids and start times; scores stay empty, because they belong to the session and not to the
// tokens.
Single of(const std::vector<transcribe_session::TokenEntry> & tokens) {
    Single s;
    for (const auto & t : tokens) {
        s.ids.push_back(t.id);
        s.t0.push_back(t.t0_ms);
    }
    return s;
}

TEST(MedAsrRun, PaddedBatchDecodesEachOverItsOwnLength) {
    Loaded g(load());
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    // Two clips of 98 mel frames and a shorter one of 54, which comes to 26 and then 12 encoder
    // frames against 23, so the batch has to pad the middle clip.
    const std::vector<float> a = tone(16000), b = tone(9000, 0.23f), c = tone(16000, 0.05f);
    std::vector<Single> want;
    // Single runs come first and set the expected values; their scores are copied before the next
    // run replaces them.
    for (const auto * clip : {&a, &b, &c}) {
        ASSERT_EQ(transcribe_run(g.handle(), clip->data(), static_cast<int>(clip->size()), nullptr), TRANSCRIBE_OK);
        want.push_back(of(g.session().tokens));
        want.back().scores = g.session().scores;
        ASSERT_FALSE(want.back().ids.empty()) << "a comparison of empty results shows nothing";
    }
    ASSERT_EQ(g.run_batch({a.data(), b.data(), c.data()}, {16000, 9000, 16000}), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 3u);
    EXPECT_EQ(g.session().scores.size(), 3u * 23u * V);  // padded to the longest
    for (size_t i = 0; i < 3; ++i) {
        const auto & set = g.session().results[i];
        EXPECT_EQ(set.status, TRANSCRIBE_OK);
        EXPECT_EQ(set.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
        const Single got = of(set.tokens);
        EXPECT_EQ(got.ids, want[i].ids) << i;
        EXPECT_EQ(got.t0, want[i].t0) << i;
        // Padding changes nothing inside an utterance.
        const float * slice = g.session().scores.data() + i * 23 * V;
        for (size_t k = 0; k < want[i].scores.size(); ++k) ASSERT_NEAR(slice[k], want[i].scores[k], 1e-4) << i << " " << k;
    }

    // A missing or too short utterance sends the batch through single runs.
    g.session().results.clear();
    // The call returns OK although two utterances fail: each outcome is in its own result, in
    // input order. The 1000-sample clip gives 600 / 160 + 1 = 4 mel frames, too few for an encoder
    // frame.
    ASSERT_EQ(g.run_batch({a.data(), nullptr, b.data(), c.data()}, {16000, 100, 1000, 16000}), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 4u);
    EXPECT_EQ(of(g.session().results[0].tokens).ids, want[0].ids);
    EXPECT_EQ(g.session().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g.session().results[2].status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(of(g.session().results[3].tokens).ids, want[2].ids);
}

}  // namespace
