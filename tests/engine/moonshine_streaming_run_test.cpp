// Moonshine streaming on whole utterances through the C interface and the
// operations table, on scripted files: texts and token entries, inputs
// shorter than a frame or over the frame limit, the generation budget and the
// position cap, windowed encoding, and batches.
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/run.h"
#include "ctc_fixture.h"
#include "graph_kit.h"
#include "log_lines.h"
#include "support/moonshine_streaming_model.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine_streaming;
namespace mss = transcribe::moonshine_streaming;
using Loaded = orvel::test::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>;

Loaded load(const synth::Spec & spec) {
    return Loaded([spec](const std::filesystem::path & p) { synth::write(spec, p); });
}

std::vector<float> tone(int n, float hz = 220.0f) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 16000.0f);
    return pcm;
}

transcribe_status run(Loaded & g, const std::vector<float> & pcm) {
    return transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
}

// start -> 3 -> 4 -> ... for `length` words, then the end token when asked.
synth::Spec chain(int length, bool ends) {
    synth::Spec spec = synth::tiny();
    int32_t from = spec.start;
    for (int i = 0; i < length; ++i) from = spec.script[from] = 3 + i;
    if (ends) spec.script[from] = spec.eos;
    return spec;
}

TEST(MoonshineStreamingRun, ScriptedTextsAndTokens) {
    Loaded g(load(chain(3, true)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    // Ten samples are padded to one raw frame: one encoder frame.
    for (const int n : {10, 1600}) {
        ASSERT_EQ(run(g, tone(n)), TRANSCRIBE_OK) << n;
        const transcribe_session & s = g.session();
        EXPECT_EQ(s.full_text, "hello world moon");
        EXPECT_EQ(s.raw_text, " hello world moon");
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].n_tokens, 3);
        EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    }
    EXPECT_EQ(g.session().cross_frames, 25);
    ASSERT_EQ(transcribe_n_tokens(g.handle()), 3);
    const char * pieces[] = {" hello", " world", " moon"};
    for (int i = 0; i < 3; ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_get_token(g.handle(), i, &t), TRANSCRIBE_OK);
        EXPECT_EQ(t.id, 3 + i);
        EXPECT_EQ(t.word_index, -1);
        EXPECT_STREQ(t.text, pieces[i]) << i;
    }

    synth::Spec silent = synth::tiny();
    silent.script = {{silent.start, silent.eos}};
    Loaded quiet(load(silent));
    ASSERT_EQ(run(quiet, tone(1600)), TRANSCRIBE_OK);
    EXPECT_FALSE(quiet.session().has_result);
    EXPECT_TRUE(quiet.session().segments.empty());
}

TEST(MoonshineStreamingRun, InputOverTheFrameLimit) {
    Loaded g(load(chain(2, true)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const int limit = 64 * 64;  // 64 frames of 64 samples
    EXPECT_EQ(run(g, tone(limit)), TRANSCRIBE_OK);
    orvel::test::LogLines log;
    EXPECT_EQ(run(g, tone(limit + 64)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has("moonshine_streaming run: input too long - 65 encoder frames exceed the model's 64-frame limit "
                        "(0.3 s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms."))
        << log.all();
}

// 6.5 tokens a second of audio plus 24, or the position table when that is smaller.
TEST(MoonshineStreamingRun, GenerationBudgetAndPositionCap) {
    struct Case {
        const char * what;
        int max_positions;
        int samples;
        const char * log;
    };
    const Case cases[] = {
        // 100 frames of 4 ms: 2.6 tokens, plus 24.
        {"budget", 256, 6400, "truncated at 26 tokens — decode reached the generation budget (26) before end-of-stream"},
        {"cap", 20, 640, "truncated at 20 tokens — decode reached the position cap (20) before end-of-stream"},
    };
    for (const Case & c : cases) {
        synth::Spec spec = chain(39, false);
        spec.vocab_size = 48;  // the chain needs 40 distinct words
        spec.dec_ffn = 48;
        spec.max_positions = c.max_positions;
        Loaded g(load(spec));
        ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
        orvel::test::LogLines log;
        EXPECT_EQ(run(g, tone(c.samples)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        EXPECT_TRUE(g.session().truncated);
        EXPECT_FALSE(g.session().repetition_stopped);
    }
}

TEST(MoonshineStreamingRun, WindowedEncodingEqualsOneWindow) {
    using orvel::test::ScopedEnv;
    const char * name = "TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW";
    const std::pair<const char *, int32_t> windows[] = {{"16", 16}, {"0", 1024},      {"abc", 1024},
                                                        {"2000000", 1024}, {"", 1024}, {"1048576", 1048576}};
    for (const auto & [value, want] : windows) {
        const ScopedEnv env(name, value);
        EXPECT_EQ(mss::encoder_window_frames(), want) << value;
    }
    Loaded g(load(synth::tiny()));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<float> pcm = tone(64 * 60 + 16, 310.0f);  // 61 frames: windows of 16 with halos of 7 and 1
    std::vector<float> whole, windowed;
    int32_t t_whole = 0, t_windowed = 0;
    {
        const ScopedEnv env(name, std::nullopt);
        ASSERT_EQ(mss::encode_pcm_to_host(g.session(), g.model(), pcm.data(), static_cast<int>(pcm.size()), false, whole,
                                          t_whole),
                  TRANSCRIBE_OK);
    }
    {
        const ScopedEnv env(name, "16");
        ASSERT_EQ(mss::encode_pcm_to_host(g.session(), g.model(), pcm.data(), static_cast<int>(pcm.size()), false,
                                          windowed, t_windowed),
                  TRANSCRIBE_OK);
    }
    EXPECT_EQ(t_whole, 61);
    EXPECT_EQ(t_windowed, 61);
    EXPECT_LT(orvel::test::max_diff(windowed, whole), 1e-5);
}

TEST(MoonshineStreamingRun, BatchKeepsAnEmptyUtteranceApart) {
    Loaded g(load(chain(3, true)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<float> a = tone(1600), b = tone(2400, 330.0f);
    ASSERT_EQ(g.run_batch({a.data(), nullptr, b.data()}, {1600, 0, 2400}), TRANSCRIBE_OK);
    const auto & results = g.session().results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].full_text, "hello world moon");
    EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].full_text, "hello world moon");
}

}  // namespace
