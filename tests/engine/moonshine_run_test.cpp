// Moonshine runs through the C interface and the operations table on
// scripted files: texts, the end token first, the position cap, repeats, the
// cache kept or rebuilt, and batches serial or decoded together.
#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/run.h"
#include "ctc_fixture.h"
#include "log_lines.h"
#include "support/moonshine_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine;
namespace ms = transcribe::moonshine;
using Loaded = orvel::test::Loaded<ms::MoonshineModel, ms::MoonshineSession>;

// Writes the spec to a file at the path Loaded hands to the callback, then loads it. The lambda
// holds its own copy of the spec, so a temporary such as chain(2, true) may be passed. Tests check
// g.status before they touch the session.
Loaded load(const synth::Spec & spec) {
    return Loaded([spec](const std::filesystem::path & p) { synth::write(spec, p); });
}

// A sine of amplitude 0.3 at 16000 samples a second; 6.2831853 is one full turn in radians. The
// length sets the encoder's frame count, so a test can change hz to get other audio of the same
// size.
std::vector<float> tone(int n, float hz = 220.0f) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 16000.0f);
    return pcm;
}

// Goes through the public C call with null run parameters. The texts and flags of the run are read
// afterwards from g.session().
transcribe_status run(Loaded & g, const std::vector<float> & pcm) {
    return transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
}

// A chain start -> 3 -> 4 -> ... of `length` words, then the end token when asked.
synth::Spec chain(int length, bool ends) {
    // The script maps a token to the one that follows it. chain(2, true) gives start -> 3, 3 -> 4,
    // 4 -> end, which the tests read as "hello world".
    synth::Spec spec = synth::tiny();
    int32_t from = spec.start;
    for (int i = 0; i < length; ++i) {
        spec.script[from] = 3 + i;
        from = 3 + i;
    }
    // Without this entry the last word has no scripted successor, so such a chain suits a run that
    // something else stops first, as the position cap does below.
    if (ends) spec.script[from] = spec.eos;
    return spec;
}

// Restores the automatic choice of the decoding path.
struct ForcedPath {
    // The choice is global to the process, so the destructor has to undo it even when a failed
    // ASSERT leaves the test early. Copying is deleted because a copy's destructor would reset the
    // path while the first object is still in scope.
    explicit ForcedPath(transcribe::StepPath path) { transcribe::force_step_path(path); }
    ~ForcedPath() { transcribe::force_step_path(transcribe::StepPath::automatic); }
    ForcedPath(const ForcedPath &) = delete;
    ForcedPath & operator=(const ForcedPath &) = delete;
};

TEST(MoonshineRun, ScriptedTexts) {
    struct Case {
        const char * what;
        synth::Spec spec;
        transcribe_status want;
        std::string text;
        const char * log;
    };
    synth::Spec repeat = synth::tiny();
    // Token 3 follows itself, so the script never reaches the end token and the run has to be
    // stopped by the repetition check.
    repeat.script = {{repeat.start, 3}, {3, 3}};
    synth::Spec capped = chain(10, false);
    // Ten words are scripted but eight positions are allowed: the start token and words 3 to 9 are
    // fed, and the eighth output is word 10. Hence eight words in the expected text.
    capped.max_positions = 8;
    synth::Spec silent = synth::tiny();
    // The end token comes straight after the start token. That is a successful run with empty text
    // and has_result false, not an error.
    silent.script = {{silent.start, silent.eos}};
    const Case cases[] = {
        {"two words", chain(2, true), TRANSCRIBE_OK, "hello world", ""},
        {"end token first", silent, TRANSCRIBE_OK, "", ""},
        {"position cap", capped, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world moon shine quiet river stone light",
         "moonshine run: output truncated at 8 tokens — decode reached the position cap (8) before end-of-stream"},
        {"repeat", repeat, TRANSCRIBE_ERR_OUTPUT_REPETITION, "", ""},
    };
    const std::vector<float> pcm = tone(1600);
    // Both decoding paths must give the same texts, statuses and flags, so the whole table runs
    // once under each.
    for (const transcribe::StepPath path : {transcribe::StepPath::rebuilt, transcribe::StepPath::reusable}) {
        const ForcedPath forced(path);
        for (const Case & c : cases) {
            // The script is part of the file, so each case needs its own model and session.
            Loaded g(load(c.spec));
            ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
            orvel::test::LogLines log;
            EXPECT_EQ(run(g, pcm), c.want) << c.what;
            const transcribe_session & s = g.session();
            EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
            // Where a repeating text is cut is left open: the flags must be set and the text must
            // begin with "hello". rfind with position 0 can match at index 0 alone, which makes it
            // a prefix test.
            if (c.want == TRANSCRIBE_ERR_OUTPUT_REPETITION) {
                EXPECT_TRUE(s.repetition_stopped && s.truncated);
                EXPECT_EQ(s.full_text.rfind("hello", 0), 0u) << s.full_text;
                continue;
            }
            EXPECT_EQ(s.full_text, c.text) << c.what;
            EXPECT_EQ(s.has_result, !c.text.empty()) << c.what;
            EXPECT_EQ(s.truncated, c.want == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.what;
            if (c.text.empty()) continue;
            // The raw text keeps the leading space that full_text has lost.
            EXPECT_EQ(s.raw_text, " " + c.text);
            ASSERT_EQ(s.segments.size(), 1u);
            EXPECT_EQ(s.segments[0].text, c.text);
            // The family gives no timing: one segment carries the whole text with its end at 0,
            // and the token and word lists stay empty.
            EXPECT_EQ(s.segments[0].t1_ms, 0);
            EXPECT_TRUE(s.tokens.empty() && s.words.empty());
        }
    }
}

// Half-precision caches, with heads of 48 padded to 64 (the padding casts the cached rows back to F32).
TEST(MoonshineRun, HalfPrecisionCacheWithPaddedHeads) {
    synth::Spec spec = chain(3, true);
    spec.d_model = 96;
    spec.pad_head_dim = 64;
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 2;
    params.precision = TRANSCRIBE_PRECISION_F16;
    transcribe_session * handle = nullptr;
    // A second session on the same model, since thread count and precision are given when a
    // session is created and g already holds one of its own.
    ASSERT_EQ(transcribe_session_init(&g.model(), &params, &handle), TRANSCRIBE_OK);
    // Declared after g, so it is destroyed first and the session is gone before its model.
    const std::unique_ptr<transcribe_session, orvel::test::SessionDeleter> session(handle);
    const std::vector<float> pcm = tone(1600);
    for (const transcribe::StepPath path : {transcribe::StepPath::rebuilt, transcribe::StepPath::reusable}) {
        const ForcedPath forced(path);
        ASSERT_EQ(transcribe_run(handle, pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(handle->full_text, "hello world moon");
        // Two bytes an element means the self keys are stored in half precision. The check follows
        // the run, once the cache exists, and the reference cast throws if the session is of
        // another family.
        EXPECT_EQ(ggml_get_type_traits(dynamic_cast<ms::MoonshineSession &>(*handle).kv.self.k->type)->type_size, 2u);
    }
}

TEST(MoonshineRun, CacheKeptForTheSameFrameCount) {
    Loaded g(load(chain(2, true)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    ASSERT_EQ(run(g, tone(1600)), TRANSCRIBE_OK);
    const ms::MoonshineSession & s = g.session();
    const ggml_backend_buffer_t first = s.kv.self.buffer.get();
    // Copied by value because s refers to the live session, whose count the next runs overwrite.
    const int32_t frames = s.n_enc_frames;
    ASSERT_EQ(run(g, tone(1601, 440.0f)), TRANSCRIBE_OK);  // the same frame count
    EXPECT_EQ(s.n_enc_frames, frames);
    EXPECT_EQ(s.kv.self.buffer.get(), first);
    ASSERT_EQ(run(g, tone(3200)), TRANSCRIBE_OK);
    EXPECT_NE(s.n_enc_frames, frames);
    // The longer audio is judged by the cross length and not by the buffer's address, as a new
    // allocation may land where the old one was.
    EXPECT_EQ(s.kv.n_cross(), s.n_enc_frames);
    EXPECT_EQ(s.full_text, "hello world");
}

// Refused as an argument before any graph: the stem's convolutions would leave no frame.
TEST(MoonshineRun, TooShortForTheStem) {
    Loaded g(load(chain(2, true)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    orvel::test::LogLines log;
    EXPECT_EQ(run(g, tone(20)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("moonshine run: audio too short — 20 samples, the encoder's stem needs at least 31"))
        << log.all();
    // No line from the encoder in the log shows that the run ended before its graph was built.
    EXPECT_FALSE(log.has("moonshine encoder")) << log.all();
}

TEST(MoonshineRun, BatchSerialOnTheCpu) {
    Loaded g(load(chain(3, true)));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<float> a = tone(1600), b = tone(2400, 330.0f);
    // The third utterance is null with length 0. It fails alone: the batch still returns OK, and
    // the error stands in its own entry of results, which keeps the input order.
    ASSERT_EQ(g.run_batch({a.data(), b.data(), nullptr}, {1600, 2400, 0}), TRANSCRIBE_OK);
    const auto & results = g.session().results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(results[0].full_text, "hello world moon");
    EXPECT_EQ(results[1].full_text, "hello world moon");
    EXPECT_EQ(results[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(results[2].has_result);
}

// Random decoder weights: each utterance decodes its own tokens, up to the cap.
TEST(MoonshineRun, BatchedDecodeEqualsSerialRuns) {
    synth::Spec spec = synth::tiny();
    // Random weights may not produce an end token, so 24 positions bound the run. The statuses are
    // therefore compared between the two paths and not with OK.
    spec.max_positions = 24;
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const std::vector<std::vector<float>> pcm = {tone(1600), tone(3000, 500.0f), {}, tone(2200, 150.0f)};
    std::vector<const float *> ptrs;
    std::vector<int> lengths;
    for (const auto & p : pcm) {
        // data() of an empty vector may or may not be null, so the empty utterance is given as an
        // explicit null. The pointers stay valid because pcm is not changed afterwards.
        ptrs.push_back(p.empty() ? nullptr : p.data());
        lengths.push_back(static_cast<int>(p.size()));
    }
    std::vector<transcribe_session::ResultSet> serial, together;
    {
        const ForcedPath forced(transcribe::StepPath::rebuilt);
        ASSERT_EQ(g.run_batch(ptrs, lengths), TRANSCRIBE_OK);
        // Copied out before the second batch replaces the session's results.
        serial = g.session().results;
    }
    {
        const ForcedPath forced(transcribe::StepPath::reusable);
        orvel::test::LogLines log;
        ASSERT_EQ(g.run_batch(ptrs, lengths), TRANSCRIBE_OK) << log.all();
        together = g.session().results;
    }
    ASSERT_EQ(serial.size(), pcm.size());
    ASSERT_EQ(together.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        EXPECT_EQ(together[i].status, serial[i].status) << i;
        EXPECT_EQ(together[i].raw_text, serial[i].raw_text) << i;
        EXPECT_EQ(together[i].has_result, serial[i].has_result) << i;
    }
    EXPECT_EQ(together[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Two empty texts would also compare equal; this makes sure the first utterance really decoded
    // something.
    EXPECT_FALSE(together[0].raw_text.empty());
}

}  // namespace
