// Cohere runs through the engine's interface on scripted files: the text and
// its one segment, the prompt's language, the length and context limits, the
// budget, repetition, an abort, and the cache kept between runs.
#include "arch/cohere/run.h"
#include "base/backend.h"
#include "log_lines.h"
#include "support/cohere_model.h"
#include "step_paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using orvel::test::force_path;
namespace synth = orvel::test::cohere;
namespace co = transcribe::cohere;
using orvel::test::LogLines;
using orvel::test::TempDir;
constexpr synth::Ids ids = synth::kIds;

// The session is released through the C interface, so a unique_ptr can own it on every way out of
// a test.
struct SessionFree {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// A loaded scripted file and a session on it (n_ctx 0: the model's).
struct Scripted {
    explicit Scripted(const synth::Spec & spec, int n_ctx = 0, const std::vector<std::string> & languages = {}) {
        TempDir dir;
        orvel::test::GgufWriter w;
        synth::add_metadata(w, spec);
        if (!languages.empty()) w.strs("general.languages", languages);
        synth::add_tensors(w, spec);
        transcribe_model_load_params load;
        transcribe_model_load_params_init(&load);
        transcribe_model * m = nullptr;
        // gtest's ASSERT macros return from the function they stand in, which a constructor does
        // not allow, so failures here are recorded with EXPECT and the constructor goes on. A
        // failed load is therefore followed by further failures in the same test; the first one
        // names the cause.
        EXPECT_EQ(transcribe_model_load_file(w.write(dir / "m.gguf").c_str(), &load, &m), TRANSCRIBE_OK);
        model.reset(m);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        params.n_ctx = n_ctx;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(m, &params, &s), TRANSCRIBE_OK);
        session.reset(s);
    }
    // The cast is to a reference, so a session of another architecture throws std::bad_cast here
    // instead of handing out a null pointer.
    co::CohereSession & cohere() { return dynamic_cast<co::CohereSession &>(*session); }

    transcribe::ModelPtr model;
    // Declared after the model on purpose: members are destroyed in reverse order, so the session
    // goes before the model it was made from.
    SessionPtr session;
};

// A sine of amplitude 0.3, counted in samples. The runs take 16 samples as a millisecond, so
// tone(16000) is 1 s and tone(8000) half a second.
std::vector<float> tone(int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return s;
}

synth::Spec scripted(const std::vector<int32_t> & tokens) {
    synth::Spec spec = synth::tiny();
    spec.script = synth::follow(tokens);
    return spec;
}

// Hands the status back unchecked, since many tests expect a failure. A null language leaves the
// choice to the engine.
transcribe_status run(Scripted & f, const std::vector<float> & audio, const char * language = nullptr) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = language;
    return transcribe_run(f.session.get(), audio.data(), static_cast<int>(audio.size()), &params);
}

// A cycle of `period` words as long as asked.
std::vector<int32_t> cycle(int period, int length) {
    // cycle(2, 5) gives words 0, 1, 0, 1, 0. No end token is added, so a run on it has to be
    // stopped by a limit or by the repetition check.
    std::vector<int32_t> out;
    for (int i = 0; i < length; ++i) out.push_back(ids.word(i % period));
    return out;
}

// Both step paths, whatever the back end.
class CohereRunPaths : public orvel::test::BothStepPaths {};

TEST_P(CohereRunPaths, ScriptedTextInOneSegment) {
    Scripted f(scripted({ids.word(0), ids.word(1), ids.word(8), ids.eos}));
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "hello world cohere");
    // The raw text keeps the space that the first word piece brings; the full text and the
    // segment's text come without it.
    EXPECT_STREQ(transcribe_raw_text(f.session.get()), " hello world cohere");
    ASSERT_EQ(transcribe_n_segments(f.session.get()), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(f.session.get(), 0, &seg), TRANSCRIBE_OK);
    // With no timestamps returned, the one segment has both times at 0 and does not span the
    // second of audio.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_STREQ(seg.text, "hello world cohere");
    EXPECT_EQ(transcribe_n_tokens(f.session.get()), 0);
    EXPECT_EQ(transcribe_n_words(f.session.get()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(f.session.get()), TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST_P(CohereRunPaths, RepeatsStopWithTheRepeatsDropped) {
    Scripted f(scripted(cycle(2, 120)));
    LogLines log;
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_ERR_OUTPUT_REPETITION) << log.all();
    // One copy of the repeated block stays: words 0 and 1 alternate through the script, and only
    // the first pair is left in the text.
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "hello world");
    EXPECT_TRUE(f.cohere().truncated);
    EXPECT_TRUE(log.has("cohere run: output began repeating a 2-token block"));
}

TEST_P(CohereRunPaths, NeverEndingStopsAtTheBudget) {
    // 1 s: 12 tokens a second is under 512, so the context decides: 128 - 10.
    Scripted f(scripted(cycle(15, 200)));
    LogLines log;
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << log.all();
    EXPECT_TRUE(log.has("cohere run: output truncated at 118 tokens")) << log.all();
    EXPECT_TRUE(f.cohere().truncated);
    // A repetition stop sets truncated too, as the test above shows, so that flag alone does not
    // tell the two endings apart. A cycle of 15 words must reach the budget without counting as
    // repetition.
    EXPECT_FALSE(f.cohere().repetition_stopped);
}

INSTANTIATE_TEST_SUITE_P(Paths, CohereRunPaths, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> & i) { return i.param ? "Reused" : "Rebuilt"; });

TEST(CohereRun, LanguagePieces) {
    // "de" has its piece, "fr" is listed without one; no language means "en".
    Scripted f(scripted({ids.word(2), ids.eos}), 0, {"en", "de", "fr"});
    LogLines log;
    EXPECT_EQ(run(f, tone(8000), "fr"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("cohere run: unknown prompt token '<|fr|>'"));
    // The refused run leaves no result, and the same session must then serve the next two runs.
    EXPECT_FALSE(f.cohere().has_result);
    EXPECT_EQ(run(f, tone(8000), "de"), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "this");
    EXPECT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "this");
}

// On random decoder weights every attention counts: the two step paths give
// the same text and the same cache, and no language writes the prompt "en"
// writes (the language piece sits at positions 4 and 5).
TEST(CohereRun, RandomDecoderAgreesAcrossPathsAndLanguages) {
    // No script here: the tokens come from the decoder's weights, so a wrong cache or mask can
    // show in the text.
    Scripted f(synth::tiny(), 0, {"en", "de"});
    const std::vector<float> audio = tone(12000);
    struct Seen {
        std::string text;
        std::vector<uint8_t> cache;  // layer 0 of the self keys, the filled positions
    };
    const auto seen = [&](int path, const char * language) {
        force_path(path);
        const transcribe_status st = run(f, audio, language);
        // Put back directly after the run and before any check, so the forced path does not carry
        // over into later tests.
        force_path(-1);
        // Random weights need not produce an end token, so running into the budget or a repetition
        // is as good an ending as a normal one. What matters is that the runs agree.
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_ERR_OUTPUT_REPETITION) << st;
        const co::CohereKvCache & c = f.cohere().kv_cache;
        // 16 elements for each filled position: with 20 positions and 2-byte elements that is 20 *
        // 16 * 2 = 640 bytes. Positions past n_past are left out because this run did not fill
        // them.
        std::vector<uint8_t> bytes(static_cast<size_t>(c.n_past) * 16 * ggml_element_size(c.self_k));
        ggml_backend_tensor_get(c.self_k, bytes.data(), 0, bytes.size());
        return Seen{transcribe_raw_text(f.session.get()), bytes};
    };
    const Seen rebuilt = seen(0, "en");
    // Two empty texts would compare equal and prove nothing.
    ASSERT_FALSE(rebuilt.text.empty());
    const Seen reused = seen(1, "en");
    EXPECT_EQ(reused.text, rebuilt.text);
    EXPECT_EQ(reused.cache, rebuilt.cache);
    EXPECT_EQ(seen(0, nullptr).cache, rebuilt.cache);
    const std::vector<uint8_t> german = seen(0, "de").cache;
    const size_t row = 16 * ggml_element_size(f.cohere().kv_cache.self_k);
    // The prompt alone fills 10 positions. The check also keeps the iterators into the German
    // cache below, which reach row 6, within bounds.
    ASSERT_GE(german.size(), 10 * row);
    // Rows 0 to 3 belong to the prompt tokens before the language piece, which both languages
    // share, so they must match byte for byte. Rows 4 and 5 must differ, or the language never
    // reached the decoder.
    EXPECT_TRUE(std::equal(german.begin(), german.begin() + 4 * row, rebuilt.cache.begin()));
    EXPECT_FALSE(std::equal(german.begin() + 4 * row, german.begin() + 6 * row, rebuilt.cache.begin() + 4 * row));
}

TEST(CohereRun, TooLongFailsBeforeAnyGraph) {
    synth::Spec spec = scripted({ids.word(0), ids.eos});
    spec.pos_emb_max_len = 12;  // 1 s gives 13 encoder frames
    Scripted f(spec);
    LogLines log;
    EXPECT_EQ(run(f, tone(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has("cohere run: input too long — 13 encoder frames exceed the 12 the model supports (~1 s max)."))
        << log.all();
    // No buffer means the length was refused before the cache was allocated.
    EXPECT_EQ(f.cohere().kv_cache.buffer, nullptr);
    EXPECT_EQ(run(f, tone(15000)), TRANSCRIBE_OK);  // 94 frames: 12
    // The advertised limit is the longest clip that runs: 959 ms give 96 frames (12 encoder frames), a hop more 13.
    EXPECT_EQ(f.model->caps.max_audio_ms, 959);
    // 959 * 16 = 15344 samples make 96 mel frames, and 96 / 8 = 12 just fits. The next line's
    // 15504 samples make 97 frames, which round up to 13.
    EXPECT_EQ(run(f, tone(959 * 16)), TRANSCRIBE_OK);
    EXPECT_EQ(run(f, tone(959 * 16 + 160)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST(CohereRun, ContextBelowThePromptIsRefused) {
    Scripted small(scripted({ids.word(0), ids.eos}), 9);
    LogLines log;
    EXPECT_EQ(run(small, tone(8000)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("cohere run: decoder context 9 is below the 10 prompt positions"));
    EXPECT_EQ(small.cohere().kv_cache.buffer, nullptr);
    // A session context of 12 leaves two new tokens.
    Scripted tight(scripted(cycle(5, 20)), 12);
    // The script holds 20 words and no end, but 12 - 10 leaves room for two, so the text is cut
    // after the second.
    EXPECT_EQ(run(tight, tone(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_STREQ(transcribe_full_text(tight.session.get()), "hello world");
}

TEST(CohereRun, FirstTokenEndLeavesNoResult) {
    Scripted f(scripted({ids.eos}));
    EXPECT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    // Ending at once is a success without a result, so callers cannot take an OK status to mean
    // that there is a segment to read.
    EXPECT_FALSE(f.cohere().has_result);
    EXPECT_EQ(transcribe_n_segments(f.session.get()), 0);
}

TEST(CohereRun, AbortKeepsThePartialText) {
    Scripted f(scripted({ids.word(0), ids.word(1), ids.word(2), ids.eos}));
    int calls = 0;
    // Without captures the lambda converts to the plain function pointer the session stores, so
    // the counter travels through the user data. Comparing with >= keeps the answer at abort
    // should the engine ask again.
    const auto abort_third = [](void * user) { return ++*static_cast<int *>(user) >= 3; };
    f.cohere().abort_callback = abort_third;
    f.cohere().abort_user_data = &calls;
    EXPECT_EQ(run(f, tone(8000)), TRANSCRIBE_ERR_ABORTED);
    // The third call stops the run, and the two words decoded by then stay readable although the
    // status is an error.
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "hello world");
}

TEST(CohereRun, CacheKeptAtTheSameLength) {
    Scripted f(scripted({ids.word(3), ids.eos}));
    ASSERT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    // Kept only to compare addresses; it owns nothing.
    const ggml_backend_buffer_t first = f.cohere().kv_cache.buffer.get();
    ASSERT_NE(first, nullptr);
    // 8000 samples make 51 mel frames, and 51 / 8 rounds up to 7 encoder frames. The 16000 samples
    // further down give 13.
    EXPECT_EQ(f.cohere().kv_cache.t_enc, 7);
    ASSERT_EQ(run(f, tone(8000)), TRANSCRIBE_OK);
    EXPECT_EQ(f.cohere().kv_cache.buffer.get(), first);
    ASSERT_EQ(run(f, tone(16000)), TRANSCRIBE_OK);
    // The length is checked here and not the address, because a new buffer may be given the
    // address of a freed one.
    EXPECT_EQ(f.cohere().kv_cache.t_enc, 13);
    EXPECT_STREQ(transcribe_full_text(f.session.get()), "is");
}

}  // namespace
