// Moonshine streaming on whole utterances through the C interface and the
// operations table, on scripted files: texts and token entries, inputs
// shorter than a frame or over the frame limit, the generation budget and the
// position cap, windowed encoding, and batches (serial on the CPU, decoded
// together where the back end asks for step graphs).
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/run.h"
#include "ctc_fixture.h"
#include "graph_kit.h"
#include "log_lines.h"
#include "support/moonshine_streaming_model.h"
#include "step_paths.h"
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

// The decoding path chosen for the scope, then the back end's choice again.
struct ForcedPath {
    explicit ForcedPath(int choice) { orvel::test::force_path(choice); }
    ~ForcedPath() { orvel::test::force_path(-1); }
    ForcedPath(const ForcedPath &) = delete;
    ForcedPath & operator=(const ForcedPath &) = delete;
};

struct Batch {
    std::vector<const float *> ptrs;
    std::vector<int> lengths;
    explicit Batch(const std::vector<std::vector<float>> & pcm) {
        for (const auto & p : pcm) {
            ptrs.push_back(p.empty() ? nullptr : p.data());
            lengths.push_back(static_cast<int>(p.size()));
        }
    }
};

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

// The CPU runs a batch one utterance after another; a back end of step
// graphs decodes it together, with the same results in input order.
TEST(MoonshineStreamingRun, BatchedDecodeEqualsSerialRuns) {
    struct Case {
        const char * what;
        synth::Spec spec;
    };
    synth::Spec random = synth::tiny();
    random.max_positions = 24;  // the serial budget of short inputs: both stop at the same place
    synth::Spec scripted = chain(3, true);
    scripted.max_positions = 24;
    const Case cases[] = {{"random", random}, {"scripted", scripted}};
    const int too_long = 64 * 24 + 64;  // one frame over the table
    const std::vector<std::vector<float>> pcm = {tone(1200), {}, tone(too_long, 400.0f), tone(900, 500.0f),
                                                 tone(10, 150.0f)};
    const Batch batch(pcm);
    const orvel::test::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    for (const Case & c : cases) {
        Loaded g(load(c.spec));
        ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
        std::vector<transcribe_session::ResultSet> serial, together;
        {
            orvel::test::LogLines log;
            ASSERT_EQ(g.run_batch(batch.ptrs, batch.lengths), TRANSCRIBE_OK) << c.what;
            EXPECT_FALSE(log.has("moonshine_streaming run_batch: n=")) << c.what << "\n" << log.all();
            serial = g.session().results;
        }
        {
            const ForcedPath forced(1);
            orvel::test::LogLines log;
            ASSERT_EQ(g.run_batch(batch.ptrs, batch.lengths), TRANSCRIBE_OK) << c.what;
            EXPECT_TRUE(log.has("moonshine_streaming run_batch: n=5 T_enc_max=19 kv_window=16 (cap 24)")) << log.all();
            EXPECT_TRUE(log.has("moonshine_streaming run_batch: utterance 2 input too long - 25 encoder frames exceed "
                                "the model's 24-frame limit. See transcribe_capabilities.max_audio_ms."))
                << log.all();
            together = g.session().results;
        }
        ASSERT_EQ(serial.size(), pcm.size()) << c.what;
        ASSERT_EQ(together.size(), pcm.size()) << c.what;
        for (size_t i = 0; i < pcm.size(); ++i) {
            EXPECT_EQ(together[i].status, serial[i].status) << c.what << " " << i;
            EXPECT_EQ(together[i].raw_text, serial[i].raw_text) << c.what << " " << i;
            EXPECT_EQ(together[i].has_result, serial[i].has_result) << c.what << " " << i;
            ASSERT_EQ(together[i].tokens.size(), serial[i].tokens.size()) << c.what << " " << i;
            for (size_t k = 0; k < together[i].tokens.size(); ++k) {
                EXPECT_EQ(together[i].tokens[k].id, serial[i].tokens[k].id) << c.what << " " << i;
                EXPECT_EQ(together[i].tokens[k].word_index, -1);
            }
        }
        EXPECT_EQ(together[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(together[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG) << c.what;
        EXPECT_FALSE(together[0].raw_text.empty()) << c.what;
    }
}

TEST(MoonshineStreamingRun, BatchedDecodeStopsAtTheCap) {
    synth::Spec spec = chain(39, false);
    spec.vocab_size = 48;
    spec.dec_ffn = 48;
    spec.max_positions = 20;
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const ForcedPath forced(1);
    const std::vector<std::vector<float>> pcm = {tone(640), tone(900, 330.0f)};
    const Batch batch(pcm);
    orvel::test::LogLines log;
    ASSERT_EQ(g.run_batch(batch.ptrs, batch.lengths), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("moonshine run_batch: 2 of 2 utterances truncated — decode reached the position cap (20) "
                        "before end-of-stream; those transcripts may be incomplete."))
        << log.all();
    const auto & results = g.session().results;
    ASSERT_EQ(results.size(), 2u);
    for (const auto & r : results) {
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(r.tokens.size(), 20u);
    }
    EXPECT_TRUE(g.session().truncated);

    // An abort leaves no result sets, not even the last batch's.
    g.session().abort_callback = [](void *) { return true; };
    EXPECT_EQ(g.run_batch(batch.ptrs, batch.lengths), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(g.session().results.empty());
    g.session().abort_callback = nullptr;
    g.session().aborted = false;

    // No utterance to decode: each keeps its own status and the call succeeds.
    const std::vector<std::vector<float>> none = {{}, tone(64 * 21, 200.0f)};
    const Batch empty(none);
    ASSERT_EQ(g.run_batch(empty.ptrs, empty.lengths), TRANSCRIBE_OK);
    ASSERT_EQ(g.session().results.size(), 2u);
    EXPECT_EQ(g.session().results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g.session().results[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

}  // namespace
