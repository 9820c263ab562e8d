// GigaAM runs through transcribe_run: token times and texts, language
// slots, aborts, the long-audio window plan and its stitching, batches.
#include "base/family.h"
#include "gigaam_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::gigaam;
using orvel::test::GigaamLoaded;
using orvel::test::tone;
using transcribe::gigaam::encode_mel_slice;
using transcribe::gigaam::plan_windows;

// Production timing: a 160-sample hop, so 25 encoder frames per second.
synth::Spec timed(synth::Spec s) {
    // With a hop of 160, 16000 samples make 100 mel frames, which subsampling brings to 25. The
    // frame counts and millisecond values expected below depend on it.
    s.n_fft = 64;
    s.win_length = 64;
    s.hop_length = 160;
    return s;
}

synth::Spec zapformer_1_4() {
    synth::Spec s = timed(synth::tiny_zapformer());
    // LongAudioStitchesTheCentreOfEachWindow assumes a window factor of 4 for this spec, so a
    // change to the stages has to be checked against its numbers.
    s.stages = {{1, 32, 2, 8, 8, 2, 3, 1}, {1, 16, 2, 8, 8, 2, 0, 4}};
    return s;
}

synth::Spec multilingual() {
    synth::Spec s = zapformer_1_4();
    // The order fixes the slots: "ru" is 1 and "en" is 2, while slot 0 stands for no language or
    // "auto".
    s.languages = {"ru", "en"};
    s.film_layers = {1};
    return s;
}

transcribe_run_params params_with(const char * language) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // The pointer is stored as it is, so the string must live as long as the params; the callers
    // pass literals or null.
    p.language = language;
    return p;
}

// Makes the joint emit class 0 only where the encoder output is closest to
// frame `target`'s (all frames have the same norm after the output norm),
// with blank everywhere else.
void emit_only_at(transcribe::gigaam::GigaamModel & m, const std::vector<float> & enc, int n_frames, int target) {
    auto & h = m.host;
    const int d = m.hparams.d_model, k = m.hparams.joint_classes;
    // Rows of enc are frames of d values. With equal norms, the dot product with the target's row
    // is largest for the target itself.
    auto dot = [&](int a, int b) {
        double s = 0.0;
        for (int i = 0; i < d; ++i) s += static_cast<double>(enc[a * d + i]) * enc[b * d + i];
        return s;
    };
    double runner_up = -1e30;
    for (int f = 0; f < n_frames; ++f)
        if (f != target) runner_up = std::max(runner_up, dot(f, target));
    const double best = dot(target, target);
    // Without a gap between the two no threshold could single out the target. ASSERT_GT returns
    // from the enclosing function, which is why this helper has to be void.
    ASSERT_GT(best, runner_up);
    std::fill(h.joint_enc_w.begin(), h.joint_enc_w.end(), 0.0f);
    std::fill(h.joint_enc_b.begin(), h.joint_enc_b.end(), 0.0f);
    std::fill(h.joint_pred_w.begin(), h.joint_pred_w.end(), 0.0f);
    std::fill(h.joint_pred_b.begin(), h.joint_pred_b.end(), 0.0f);
    // Row 0 of the encoder projection becomes the target frame, so hidden unit 0 computes each
    // frame's dot product with it. The zeroed predictor weights make the result independent of
    // earlier tokens.
    std::copy_n(enc.begin() + target * d, d, h.joint_enc_w.begin());
    // Puts the threshold halfway: with best = 10 and runner_up = 6 the bias is -8, so unit 0 sees
    // +2 at the target and -2 or less elsewhere.
    h.joint_enc_b[0] = static_cast<float>(-(best + runner_up) / 2);
    std::fill(h.joint_out_w.begin(), h.joint_out_w.end(), 0.0f);
    h.joint_out_w[0] = 1e4f;  // class 0 reads hidden unit 0
    // The remaining classes sit at -1, below both class 0 and blank, so they cannot win on any
    // frame.
    std::fill(h.joint_out_b.begin(), h.joint_out_b.end(), -1.0f);
    h.joint_out_b[0] = 0.0f;
    // The last class is blank. Its tiny lead beats class 0's score of 0 while unit 0 is off, and
    // loses to 1e4 times the margin once it is on.
    h.joint_out_b[k - 1] = 1e-6f;  // blank wins wherever unit 0 is off
    h.narrow = transcribe::gigaam::narrow_joint(h, m.hparams);  // the copies made at load are stale now
}

TEST(GigaamRun, TokensAtFortyMillisecondsAndTextWithoutTheLeadingSpace) {
    GigaamLoaded g(zapformer_1_4());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> second = tone(16000);
    ASSERT_EQ(transcribe_run(g.handle(), second.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(g.session().encoder_output.size(), 25u * 32u);

    const std::vector<float> audio = tone(19200);  // 30 encoder frames
    // The first run only supplies the encoder output that the joint is then built around. The
    // second run must see the same audio, so that frame 25 still matches.
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 19200, nullptr), TRANSCRIBE_OK);
    const std::vector<float> enc = g.session().encoder_output;
    ASSERT_EQ(enc.size(), 30u * 32u);
    emit_only_at(g.model(), enc, 30, 25);

    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 19200, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_returned_timestamp_kind(g.handle()), TRANSCRIBE_TIMESTAMPS_TOKEN);
    // The joint ignores the predictor, so the frame gives the most symbols a frame may.
    ASSERT_EQ(transcribe_n_tokens(g.handle()), g.model().hparams.max_symbols);
    for (int i = 0; i < transcribe_n_tokens(g.handle()); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_get_token(g.handle(), i, &t), TRANSCRIBE_OK);
        EXPECT_EQ(t.id, 0);
        // Frame 25 at 40 ms a frame starts at 1000 ms. Repeated symbols on one frame share its
        // start and end.
        EXPECT_EQ(t.t0_ms, 1000);
        EXPECT_EQ(t.t1_ms, 1040);
    }
    const std::string raw = g.session().raw_text;
    // The raw text begins with a space, and the public text is expected to differ by exactly that
    // one character.
    ASSERT_EQ(raw.substr(0, 3), " 0 ");
    EXPECT_EQ(std::string(transcribe_full_text(g.handle())), raw.substr(1));
}

// Runs each spec at min_samples and at one sample less, so the advertised limit must be both
// sufficient and tight. The third spec keeps its own hop and window, which shows that the limit
// follows win_length and is not a constant.
TEST(GigaamRun, TheShortestInputIsTheCapabilitysOwn) {
    for (const synth::Spec & spec : {zapformer_1_4(), timed(synth::tiny_conformer()), synth::tiny_zapformer()}) {
        SCOPED_TRACE(spec.encoder + " window " + std::to_string(spec.win_length));
        GigaamLoaded g(spec);
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(&g.model(), &caps), TRANSCRIBE_OK);
        ASSERT_EQ(caps.min_samples, spec.win_length);
        const std::vector<float> audio = tone(caps.min_samples);
        EXPECT_EQ(transcribe_run(g.handle(), audio.data(), caps.min_samples, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_run(g.handle(), audio.data(), caps.min_samples - 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
}

TEST(GigaamRun, LanguageSelectsItsSlot) {
    GigaamLoaded g(multilingual());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> audio = tone(8000);
    struct Case {
        const char * language;
        int slot;
    };
    std::vector<std::vector<float>> outputs;
    for (const Case c : {Case{nullptr, 0}, Case{"auto", 0}, Case{"ru", 1}, Case{"en", 2}}) {
        const transcribe_run_params p = params_with(c.language);
        ASSERT_EQ(transcribe_run(g.handle(), audio.data(), 8000, &p), TRANSCRIBE_OK);
        auto & s = g.session();
        // The test specs have 16 mel bins, so the size of the feature buffer gives the frame
        // count.
        const int n_mel = static_cast<int>(s.features.size() / 16);
        std::vector<float> direct;
        int n_enc = 0, d = 0;
        // Encodes the features the run left in the session again, this time with an explicit slot.
        // Exact equality shows that the run resolved the language to that slot.
        ASSERT_EQ(encode_mel_slice(s, g.model(), s.features.data(), n_mel, c.slot, false, direct, n_enc, d),
                  TRANSCRIBE_OK);
        EXPECT_EQ(direct, s.encoder_output) << (c.language ? c.language : "NULL");
        outputs.push_back(direct);
    }
    // Index 0 is the null language, 2 is "ru" and 3 is "en". If the slot had no effect on the
    // encoder, the comparisons above would pass for any mapping, so the outputs must also differ.
    EXPECT_NE(outputs[0], outputs[2]);
    EXPECT_NE(outputs[2], outputs[3]);

    const transcribe_run_params unknown = params_with("de");
    EXPECT_EQ(transcribe_run(g.handle(), audio.data(), 8000, &unknown), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    // The family's own entry point has to reject the language too, not just the public function in
    // front of it.
    EXPECT_EQ(transcribe::gigaam::run(g.handle(), audio.data(), 8000, &unknown), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

// Abort hook that answers true on one chosen call and false on the others. It compares with ==
// after counting, so the first call is number 1 and a run that went on asking would show up as a
// higher count.
struct AbortAt {
    int calls = 0;
    int answer_true_at = 1;
    static bool ask(void * self) {
        auto * a = static_cast<AbortAt *>(self);
        return ++a->calls == a->answer_true_at;
    }
};

TEST(GigaamRun, AbortBeforeTheRunAndBetweenWindows) {
    GigaamLoaded g(zapformer_1_4());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> audio = tone(16000 * 26);  // 650 encoder frames: two windows
    // Call 1 is before the run, call 2 before window 0, call 3 before window 1.
    for (int at : {1, 3}) {
        AbortAt hook{0, at};
        g.session().abort_callback = &AbortAt::ask;
        g.session().abort_user_data = &hook;
        EXPECT_EQ(transcribe_run(g.handle(), audio.data(), static_cast<int>(audio.size()), nullptr),
                  TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(g.session().aborted);
        // Equality shows both that the run reached this check and that it asked no further once
        // told to stop.
        EXPECT_EQ(hook.calls, at);
        EXPECT_EQ(transcribe_n_tokens(g.handle()), 0);
    }
}

// n is the encoder frame count and g the factor that window bounds must be multiples of. Empty
// bounds mean the audio is encoded in one piece.
struct PlanCase {
    int n, g;
    std::vector<int> bounds;
};

TEST(GigaamRun, WindowPlan) {
    // 625 and 626 frames fix the point where splitting starts, and 1575 and 1576 fix the widest
    // window: three of 525 still do, one frame more needs four of 394. A factor of 526 is above
    // that width, so no windows are planned.
    for (const PlanCase & c : {PlanCase{625, 1, {}}, PlanCase{626, 1, {0, 313, 626}}, PlanCase{1000, 4, {0, 500, 1000}},
                               PlanCase{1000, 526, {}}, PlanCase{1575, 1, {0, 525, 1050, 1575}},
                               PlanCase{1576, 1, {0, 394, 788, 1182, 1576}}})
        EXPECT_EQ(plan_windows(c.n, c.g), c.bounds) << c.n << " frames, factor " << c.g;
}

TEST(GigaamRun, LongAudioStitchesTheCentreOfEachWindow) {
    GigaamLoaded g(zapformer_1_4());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> audio = tone(16000 * 30);
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_OK);
    auto & s = g.session();
    // 30 seconds make 3000 mel frames, and (3000 - 1) / 4 + 1 = 750 encoder frames.
    const int n_mel = static_cast<int>(s.features.size() / 16), n = (n_mel - 1) / 4 + 1, d = 32;
    ASSERT_EQ(n, 750);
    const std::vector<float> stitched = s.encoder_output;
    ASSERT_EQ(stitched.size(), static_cast<size_t>(n) * d);
    ASSERT_EQ(plan_windows(n, 4), (std::vector<int>{0, 375, 750}));

    // Window 0 sees frames 0..424, window 1 frames 324..749 (its start rounded down to a multiple of 4).
    struct Window {
        int start, end, context_start, mel_frames;
    };
    // Copied, like stitched above, because the encode calls below are handed the session and the
    // comparison must not depend on what they do to it.
    const std::vector<float> features = s.features;
    // Window 0 adds 50 frames of context after its end at 375. Window 1 would begin 50 frames
    // before 375, at 325, which rounds down to 324. Mel positions are four times the encoder
    // positions.
    for (const Window w : {Window{0, 375, 0, 4 * 425}, Window{375, 750, 324, n_mel - 4 * 324}}) {
        std::vector<float> slice(static_cast<size_t>(16) * w.mel_frames);
        // Features are mel-major, so a time slice is cut from each bin's row and packed again with
        // the slice's own length as the row stride.
        for (int m = 0; m < 16; ++m)
            std::copy_n(features.begin() + m * n_mel + 4 * w.context_start, w.mel_frames,
                        slice.begin() + m * w.mel_frames);
        std::vector<float> out;
        int frames = 0, width = 0;
        ASSERT_EQ(encode_mel_slice(s, g.model(), slice.data(), w.mel_frames, 0, false, out, frames, width),
                  TRANSCRIBE_OK);
        // Skips the leading context: window 1 starts at 324, so its first kept frame, 375, is row
        // 51 of its output.
        const auto first = out.begin() + (w.start - w.context_start) * d;
        EXPECT_TRUE(std::equal(first, first + (w.end - w.start) * d, stitched.begin() + w.start * d))
            << "window from " << w.start;
    }
    for (int i = 0; i < transcribe_n_tokens(g.handle()); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_get_token(g.handle(), i, &t), TRANSCRIBE_OK);
        // Times count from the start of the audio, so none may reach 40 * 750 = 30000 ms, as could
        // happen if a window's context were counted twice.
        EXPECT_LT(t.t0_ms, 40 * n);
    }
}

transcribe_status run_batch(GigaamLoaded & g, const std::vector<const float *> & pcm, const std::vector<int> & n) {
    // Cleared first because the call goes straight to the family's batch function, and the tests
    // then read one result per utterance by index.
    g.session().results.clear();
    return g.model().ops->run_batch(g.handle(), pcm.data(), n.data(), static_cast<int>(pcm.size()), nullptr);
}

TEST(GigaamRun, PaddedConformerBatchEqualsSingleRuns) {
    GigaamLoaded g(timed(synth::tiny_conformer()));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> a = tone(8000, 300.0f), b = tone(12800, 520.0f);
    ASSERT_EQ(run_batch(g, {a.data(), b.data()}, {8000, 12800}), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 2u);
    const std::vector<float> batch = g.session().encoder_output;
    const auto results = g.session().results;
    // 12800 samples give 80 mel frames and 20 encoder frames. The shorter utterance has 50 mel
    // frames and 13 encoder frames, and is padded to 20 rows in the batch.
    const int d = 32, t_long = (80 - 1) / 4 + 1;
    ASSERT_EQ(batch.size(), 2u * t_long * d);

    for (int i = 0; i < 2; ++i) {
        const std::vector<float> & pcm = i == 0 ? a : b;
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
        const std::vector<float> & single = g.session().encoder_output;
        double worst = 0.0;
        // The loop stops at the single run's length, so the padding rows of the shorter utterance
        // are not compared. A tolerance is used because the padded computation need not round
        // identically.
        for (size_t k = 0; k < single.size(); ++k)
            worst = std::max(worst, static_cast<double>(std::abs(single[k] - batch[i * t_long * d + k])));
        EXPECT_LT(worst, 1e-4) << "utterance " << i;
        EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
        EXPECT_EQ(results[i].tokens.size(), g.session().tokens.size());
    }
}

TEST(GigaamRun, BatchWithAMissingUtteranceRunsOneByOne) {
    for (const synth::Spec & spec : {timed(synth::tiny_conformer()), zapformer_1_4()}) {
        GigaamLoaded g(spec);
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        const std::vector<float> a = tone(8000), c = tone(9600, 700.0f);
        // The null pointer marks the missing utterance. The batch call as a whole still succeeds,
        // and the error appears only in that utterance's own result.
        ASSERT_EQ(run_batch(g, {a.data(), nullptr, c.data()}, {8000, 100, 9600}), TRANSCRIBE_OK);
        const auto results = g.session().results;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        for (int i : {0, 2}) {
            EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
            const std::vector<float> & pcm = i == 0 ? a : c;
            ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
            // Exact text equality, with no tolerance: the neighbours of a failed utterance must
            // come out just as they do when run alone.
            EXPECT_EQ(results[i].raw_text, g.session().raw_text);
            EXPECT_EQ(results[i].tokens.size(), g.session().tokens.size());
        }
    }
}

TEST(GigaamRun, KeepWarmOnlyForGpuKinds) {
    using transcribe::gigaam::keep_warm_wanted;
    // An accelerator backend is expected to behave like the CPU here, as is an unknown kind; only
    // the GPU kinds below ask for the spinning thread.
    EXPECT_FALSE(keep_warm_wanted(transcribe::BACKEND_UNKNOWN));
    EXPECT_FALSE(keep_warm_wanted(transcribe::BACKEND_CPU));
    EXPECT_FALSE(keep_warm_wanted(transcribe::BACKEND_ACCEL));
    for (auto kind : {transcribe::BACKEND_METAL, transcribe::BACKEND_VULKAN, transcribe::BACKEND_CUDA,
                      transcribe::BACKEND_GPU})
        EXPECT_TRUE(keep_warm_wanted(kind));
    // The spinning thread ends when its holder goes.
    { transcribe::gigaam::HostKeepWarm spin; }
}

}  // namespace
