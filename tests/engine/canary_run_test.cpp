// Canary runs through the engine's interface on scripted files: transcription
// and translation in one segment with the prompt in the raw text, special
// tokens kept on request, the generation budget, the end token first,
// repetition, an abort, the cache kept between runs, and both step paths
// agreeing on random weights.
#include "arch/canary/run.h"
#include "base/backend.h"
#include "log_lines.h"
#include "model_kit.h"
#include "support/canary_model.h"
#include "step_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using orvel::test::force_path;
namespace synth = orvel::test::canary;
namespace ca = transcribe::canary;
using orvel::test::LogLines;
using orvel::test::TempDir;
constexpr synth::Ids ids = synth::kIds;

// A loaded file and a session on it (n_ctx 0: the model's).
struct Scripted {
    // The directory and the file in it are gone when the constructor returns, so the model must
    // not need the file after loading. The checks are EXPECT because the fatal ASSERT forms cannot
    // be used in a constructor.
    explicit Scripted(const synth::Spec & spec) {
        TempDir dir;
        synth::write(spec, dir / "m.gguf");
        EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_OK);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(model.get(), &params, &s), TRANSCRIBE_OK);
        session.reset(s);
    }
    // Gives the tests access to the engine's internal state; the cast throws if the session is of
    // another family.
    ca::CanarySession & canary() { return dynamic_cast<ca::CanarySession &>(*session); }
    const char * text() { return transcribe_full_text(session.get()); }

    // Declared before the session so that it is destroyed after it: members go in reverse order,
    // and the session was created on this model.
    transcribe::ModelPtr model;
    orvel::test::SessionPtr session;
};

std::vector<float> tone(int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return s;
}

// The script is made from the spec as it is at the call, so a field changed on the returned spec
// is not taken into account in it.
synth::Spec scripted(const std::vector<int32_t> & tokens, synth::Spec spec = synth::tiny()) {
    spec.script = synth::follow(tokens, spec);
    return spec;
}

// An aggregate whose field order matters, since the tests fill it by position, as in
// {TRANSCRIBE_TASK_TRANSLATE, "de"}.
struct Options {
    int32_t task = TRANSCRIBE_TASK_TRANSCRIBE;
    const char * target = nullptr;
    bool keep_special = false;
};

transcribe_status run(Scripted & f, const std::vector<float> & audio, const Options & o = {}) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.task = o.task;
    params.target_language = o.target;
    params.keep_special_tokens = o.keep_special;
    return transcribe_run(f.session.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

// A sequence over the first `symbols` words without a repeating tail.
std::vector<int32_t> aperiodic(int length, int symbols) {
    std::vector<int32_t> out;
    uint32_t state = 0xACE1u;
    for (int i = 0; i < length; ++i) {
        // A fixed seed gives the same sequence every time, and unsigned overflow wraps by
        // definition. The word is taken from the upper half of the state because the low bits of
        // such a generator repeat after a few steps.
        state = state * 1103515245u + 12345u;
        out.push_back(ids.word(static_cast<int32_t>((state >> 16) % static_cast<uint32_t>(symbols))));
    }
    return out;
}

// With period 2 the words run 0, 1, 0, 1 and so on; no end token is added.
std::vector<int32_t> cycle(int period, int length) {
    std::vector<int32_t> out;
    for (int i = 0; i < length; ++i) out.push_back(ids.word(i % period));
    return out;
}

// Both step paths, whatever the back end.
class CanaryRunPaths : public orvel::test::BothStepPaths {};

TEST_P(CanaryRunPaths, TranscriptionAndTranslationInOneSegment) {
    // The German words come after translating into German: the script keys on
    // positions, and translation only changes the prompt's target token.
    const std::vector<int32_t> english = {ids.word(0), ids.word(1), ids.eos};
    Scripted f(scripted(english));
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_OK);
    EXPECT_STREQ(f.text(), "hello world");
    EXPECT_STREQ(transcribe_raw_text(f.session.get()),
                 "<|startoftranscript|><|en|><|transcribe|><|en|><|pnc|> hello world");
    ASSERT_EQ(transcribe_n_segments(f.session.get()), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(f.session.get(), 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    // Both times stay zero because the run reports no timestamps, although the audio lasts a
    // second.
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_STREQ(seg.text, "hello world");
    EXPECT_EQ(transcribe_n_tokens(f.session.get()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(f.session.get()), TRANSCRIBE_TIMESTAMPS_NONE);

    // A second file is needed, since the script is part of the model and cannot be changed on a
    // loaded one.
    Scripted g(scripted({ids.german(0), ids.german(1), ids.eos}));
    ASSERT_EQ(run(g, tone(16000), {TRANSCRIBE_TASK_TRANSLATE, "de"}), TRANSCRIBE_OK);
    EXPECT_STREQ(g.text(), "hallo welt");
    EXPECT_STREQ(transcribe_raw_text(g.session.get()),
                 "<|startoftranscript|><|en|><|translate|><|de|><|pnc|> hallo welt");
}

TEST_P(CanaryRunPaths, SpecialTokensKeptOnlyWhenAsked) {
    Scripted f(scripted({ids.word(2), ids.nopnc, ids.word(3), ids.eos}));
    ASSERT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    EXPECT_STREQ(f.text(), "this is");
    ASSERT_EQ(run(f, tone(8000), {0, nullptr, true}), TRANSCRIBE_OK);
    // The space belongs to the word piece " is", so the special token stands directly after
    // "this".
    EXPECT_STREQ(f.text(), "this<|nopnc|> is");
    EXPECT_NE(std::string(transcribe_raw_text(f.session.get())).find("<|nopnc|>"), std::string::npos);
}

TEST_P(CanaryRunPaths, RepeatsStopWith19) {
    // 120 tokens without an end token, so the stop has to come from the repetition check.
    Scripted f(scripted(cycle(2, 120)));
    LogLines log;
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_ERR_OUTPUT_REPETITION) << log.all();
    // The repeated tail is reduced to one copy of its two-token block.
    EXPECT_STREQ(f.text(), "hello world");
    EXPECT_TRUE(f.canary().truncated);
    EXPECT_TRUE(log.has("canary run: output began repeating a 2-token block"));
}

INSTANTIATE_TEST_SUITE_P(Paths, CanaryRunPaths, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> & i) { return i.param ? "Fixed" : "Rebuilt"; });

TEST(CanaryRun, BudgetIsTwelveTokensASecondAndAtLeast512) {
    synth::Spec spec = synth::tiny();
    // Leaves room for both budgets, so the stop comes from the budget and not from the end of the
    // decoder's context.
    spec.max_position = 1024;
    const struct {
        int samples;
        int tokens;
    } cases[] = {{5 * 16000, 512}, {60 * 16000, 720}};
    for (const auto & c : cases) {
        // 900 tokens outlast the larger budget of 720, and the lack of a repeating tail keeps the
        // repetition check quiet. 60 s give 12 * 60 = 720; 5 s would give 60 and are raised to
        // 512.
        Scripted f(scripted(aperiodic(900, 15), spec));
        LogLines log;
        ASSERT_EQ(run(f, tone(c.samples)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.samples << "\n" << log.all();
        const std::string warning = "canary run: output truncated at " + std::to_string(c.tokens) +
                                    " tokens — decode reached the generation budget / decoder context (1024) before "
                                    "end-of-stream; the transcript may be incomplete.";
        EXPECT_TRUE(log.has(warning.c_str())) << c.samples << "\n" << log.all();
        EXPECT_FALSE(f.canary().repetition_stopped);
    }
}

TEST(CanaryRun, FirstTokenEndLeavesNoResult) {
    Scripted f(scripted({ids.eos}));
    // Ending at once is a success, but it leaves no result and no segment, whereas the Canary-Qwen
    // runs report one empty segment.
    EXPECT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    EXPECT_FALSE(f.canary().has_result);
    EXPECT_EQ(transcribe_n_segments(f.session.get()), 0);
}

TEST(CanaryRun, AbortAtTheFirstStepKeepsTheFirstToken) {
    Scripted f(scripted({ids.word(0), ids.word(1), ids.eos}));
    // Asked before any graph and before each step: the first step is the first question after the prompt.
    f.canary().abort_callback = [](void * user) { return static_cast<ca::CanarySession *>(user)->kv.n_past > 0; };
    // The hook receives the session itself, so it can read the cache position: zero before the
    // prompt is decoded, above zero from the first step on.
    f.canary().abort_user_data = &f.canary();
    EXPECT_EQ(run(f, tone(8000)), TRANSCRIBE_ERR_ABORTED);
    // The first token was chosen from the prompt's output before the hook was asked again, and an
    // aborted run keeps it.
    EXPECT_STREQ(f.text(), "hello");
}

TEST(CanaryRun, TooLongFailsBeforeAnyGraph) {
    synth::Spec spec = scripted({ids.word(0), ids.eos});
    spec.pos_emb_max_len = 12;  // 1 s gives 100 frames after the trim: 13 encoder frames
    Scripted f(spec);
    LogLines log;
    EXPECT_EQ(run(f, tone(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has("canary run: input too long — 13 encoder frames exceed the 12 the model supports (~1 s max)."))
        << log.all();
    // The length is checked before the cache is allocated, so a refused input costs no memory for
    // it.
    EXPECT_EQ(f.canary().kv.buffer, nullptr);
    // The trim leaves whole hops: the advertised 960 ms run, a hop more does not.
    EXPECT_EQ(f.model->caps.max_audio_ms, 960);
    // 960 ms are 15,360 samples or 96 hops of 160, and 96 / 8 is exactly 12 encoder frames. One
    // hop more makes 97 frames, which round up to 13.
    EXPECT_EQ(run(f, tone(960 * 16)), TRANSCRIBE_OK);
    EXPECT_EQ(run(f, tone(960 * 16 + 160)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST(CanaryRun, CacheKeptAtTheSameLength) {
    Scripted f(scripted({ids.word(3), ids.eos}));
    ASSERT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    const ggml_backend_buffer_t first = f.canary().kv.buffer.get();
    // Without this check two null buffers would compare equal below and hide a cache that was
    // never made.
    ASSERT_NE(first, nullptr);
    // Eight frames go into one encoder frame, rounded up: 50 / 8 = 6.25 gives 7.
    EXPECT_EQ(f.canary().kv.t_enc, 7);  // 50 frames after the trim
    ASSERT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    EXPECT_EQ(f.canary().kv.buffer.get(), first);
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_OK);
    // The cache follows the encoder length, here 100 / 8 rounded up to 13, so a different length
    // changes it while the same length keeps the buffer.
    EXPECT_EQ(f.canary().kv.t_enc, 13);
    EXPECT_STREQ(f.text(), "is");
}

// On random weights every attention counts: both step paths, with and without
// the encoder projection, give the same tokens and the same cache.
TEST(CanaryRun, RandomDecoderAgreesAcrossPaths) {
    for (const bool proj : {false, true}) {
        synth::Spec spec = synth::tiny();
        spec.enc_proj = proj;
        Scripted f(spec);
        const std::vector<float> audio = tone(12000);
        // Runs the audio on one forced path and returns the raw text with the bytes of the
        // self-attention keys. The forcing is lifted right after the run so that it cannot leak
        // into later tests.
        const auto seen = [&](int path) {
            force_path(path);
            const transcribe_status st = run(f, audio);
            force_path(-1);
            // Random weights may end in any of these three ways; what matters is that both paths
            // end alike.
            EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                        st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
                << st;
            const ca::CanaryKvCache & c = f.canary().kv;
            // The size follows n_past, so positions that were not filled are left out and runs
            // that stop at different places differ in length too.
            std::vector<uint8_t> bytes(static_cast<size_t>(c.n_past) * 16 * ggml_element_size(c.self_k));
            ggml_backend_tensor_get(c.self_k, bytes.data(), 0, bytes.size());
            return std::pair{std::string(transcribe_raw_text(f.session.get())), bytes};
        };
        const auto rebuilt = seen(0);
        // Guards the comparison below, which two empty texts could pass.
        ASSERT_FALSE(rebuilt.first.empty()) << proj;
        // Compares text and cache bytes exactly, with no tolerance. Both runs share one session,
        // so the second must not depend on what the first left in the cache.
        EXPECT_EQ(seen(1), rebuilt) << proj;
    }
}

}  // namespace
