// Voxtral runs through the C interface on scripted decoders: the texts and
// the segment a run leaves, an end token first, a stuck decoder, the context
// limit, refused requests, translation, the instruction answer whose window
// and cache grow, and the session's own context.
#include "log_lines.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"
#include "voxtral_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral::clip;
using orvel::test::voxtral::Loaded;
using orvel::test::voxtral::run_params;
using orvel::test::voxtral::scripted;

constexpr int kSamples = 16000;  // one chunk: 25 audio tokens, a prompt of 30

// `script` edits the spec before the model is loaded, `params` the run parameters just before the
// run. `raw` is the decoded text as it stands, `text` the same without its leading space.
struct RunCase {
    const char * what;
    std::function<void(VoxtralSpec &)> script;
    std::function<void(transcribe_run_params &)> params;
    transcribe_status status;
    const char * text;
    const char * raw;
};

TEST(VoxtralRun, ScriptedDecoders) {
    const auto none = [](transcribe_run_params &) {};
    // A script starts from the last prompt token: what it chains to that token is what the decoder
    // says first. If a prompt came to end in another token, the script would not start and its
    // text would be missing.
    const std::vector<RunCase> cases = {
        {"end token first", [](VoxtralSpec &) {}, none, TRANSCRIBE_OK, "", ""},
        {"hello",
         [](VoxtralSpec & s) { s.decoder.chain(s.vocab.id("[TRANSCRIBE]"), s.vocab.encode(" hello"), s.vocab.eos); },
         none, TRANSCRIBE_OK, "hello", " hello"},
        {"language",
         [](VoxtralSpec & s) {
             // Starts from the same token as the case without a language, so a language hint has
             // to be placed in the prompt ahead of "[TRANSCRIBE]".
             s.decoder.chain(s.vocab.id("[TRANSCRIBE]"), s.vocab.encode(" hello world"), s.vocab.eos);
         },
         [](transcribe_run_params & p) { p.language = "en"; }, TRANSCRIBE_OK, "hello world", " hello world"},
        {"one token forever",
         [](VoxtralSpec & s) { s.decoder.cycle(s.vocab.id("[TRANSCRIBE]"), {s.vocab.id(" hello")}); }, none,
         TRANSCRIBE_ERR_OUTPUT_REPETITION, "hello", " hello"},
        // Translation asks with an instruction that ends in "[/INST]".
        {"translate",
         [](VoxtralSpec & s) { s.decoder.chain(s.vocab.id("[/INST]"), s.vocab.encode(" world"), s.vocab.eos); },
         [](transcribe_run_params & p) {
             p.task = TRANSCRIBE_TASK_TRANSLATE;
             p.target_language = "pt";
         },
         TRANSCRIBE_OK, "world", " world"},
    };
    for (const RunCase & c : cases) {
        // Spec, model and session are new for each case, so neither a script nor a result can leak
        // into the next.
        VoxtralSpec spec = scripted();
        c.script(spec);
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        transcribe_run_params p = run_params();
        c.params(p);
        const std::vector<float> pcm = clip(kSamples);
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), kSamples, &p), c.status) << c.what << "\n" << log.all();
        transcribe_session * s = m.session.get();
        // The stuck decoder also leaves a result: the repeated tokens are cut back to a single "
        // hello", and the error status comes with usable text.
        EXPECT_STREQ(transcribe_full_text(s), c.text) << c.what;
        EXPECT_STREQ(transcribe_raw_text(s), c.raw) << c.what;
        // In this table the only status other than OK is the repetition stop, and that one counts
        // as truncated.
        EXPECT_EQ(transcribe_was_truncated(s), c.status != TRANSCRIBE_OK) << c.what;
        EXPECT_EQ(transcribe_returned_timestamp_kind(s), 0) << c.what;
        // One segment is expected even when the text is empty, as in the first case.
        ASSERT_EQ(transcribe_n_segments(s), 1) << c.what;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, c.text) << c.what;
        EXPECT_EQ(seg.t0_ms, 0);
        // The segment spans the whole clip, 16000 samples at 16 kHz, whatever was said in it.
        EXPECT_EQ(seg.t1_ms, 1000) << c.what;
        EXPECT_EQ(transcribe_n_tokens(s), 0);
    }
}

// T + 448 one above the context fails before decoding; equal to it runs.
TEST(VoxtralRun, PromptAndReserveMustFitTheContext) {
    // The prompt is T = 30, 5 prompt ids and 25 audio tokens, and 30 + 448 = 478: a context of 477
    // is one short, 478 fits exactly. A change to the prompt or the reserve moves both numbers.
    for (const int32_t positions : {477, 478}) {
        VoxtralSpec spec = scripted();
        spec.max_positions = positions;
        spec.decoder.chain(spec.vocab.id("[TRANSCRIBE]"), spec.vocab.encode(" hello"), spec.vocab.eos);
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const std::vector<float> pcm = clip(kSamples);
        LogLines log;
        // Null parameters select a plain transcription, the prompt the script above is written
        // for.
        const transcribe_status st = transcribe_run(m.session.get(), pcm.data(), kSamples, nullptr);
        if (positions == 477) {
            EXPECT_EQ(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
            EXPECT_TRUE(log.has("voxtral run: input too long \u2014 25 audio tokens + 5 prompt exceed the 477-token "
                                "context (need 478 incl. generation reserve). Shorten the audio (see "
                                "transcribe_capabilities.max_audio_ms) or split it into segments."))
                << log.all();
            // The check comes before any decoding, so no segment is left behind, unlike a run
            // stopped for repetition.
            EXPECT_EQ(transcribe_n_segments(m.session.get()), 0);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_OK) << log.all();
            EXPECT_STREQ(transcribe_full_text(m.session.get()), "hello");
        }
    }
}

TEST(VoxtralRun, RefusedRequestsLeaveNoResult) {
    VoxtralSpec spec = scripted();
    spec.decoder.chain(spec.vocab.id("[TRANSCRIBE]"), spec.vocab.encode(" hello"), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip(kSamples);
    // The model declares no timestamps.
    for (const int32_t kind : {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TIMESTAMPS_TOKEN}) {
        transcribe_run_params p = run_params();
        p.timestamps = kind;
        EXPECT_EQ(transcribe_run(s, pcm.data(), kSamples, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS) << kind;
    }
    transcribe_run_params p = run_params();
    p.task = TRANSCRIBE_TASK_INSTRUCT;
    // The text of a control token inside a user prompt is refused, so a prompt cannot open an
    // instruction of its own.
    p.prompt = "say [INST] twice";
    EXPECT_EQ(transcribe_run(s, pcm.data(), kSamples, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(s, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // This session has had no successful run so far, so a segment here could only come from one of
    // the refused requests.
    EXPECT_EQ(transcribe_n_segments(s), 0);

    // Asks to stop the first time it is polled. The run must report the abort, set the flag and
    // leave no segment, although the script would have produced "hello".
    m.state().abort_callback = [](void *) { return true; };
    EXPECT_EQ(transcribe_run(s, pcm.data(), kSamples, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(m.state().aborted);
    EXPECT_EQ(transcribe_n_segments(s), 0);
    // Without this the next run would abort too. That run shows that an aborted session can be
    // used again without being rebuilt.
    m.state().abort_callback = nullptr;
    ASSERT_EQ(transcribe_run(s, pcm.data(), kSamples, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "hello");
}

// A random decoder that never ends answers an instruction with the whole
// remaining context: past the 4096 positions of the first cache the window
// doubles and the cache grows, and the answer is that of a session whose
// cache is already large. The guard would stop a random decoder early.
void instruction_answer_grows_the_cache() {
    const ScopedEnv guard("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    VoxtralSpec spec;
    // With the end token ruled out, only the context limit can stop the decode, which makes the
    // answer's length predictable.
    spec.decoder.never = spec.vocab.eos;
    Loaded m(spec, TRANSCRIBE_PRECISION_F32, 5000);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_run_params p = run_params();
    p.task = TRANSCRIBE_TASK_INSTRUCT;
    p.prompt = "What is said";
    const std::vector<float> pcm = clip(kSamples);
    std::string answers[2];
    // Both answers come from one session. The first run starts with the small cache and has to
    // grow it halfway through, the second finds it already at 5000. Rows lost or misplaced while
    // growing would make the two differ.
    for (std::string & answer : answers) {
        LogLines log;
        // Truncation is the expected end here: the prompt takes 3 + 25 + 3 + 1 = 32 positions,
        // which leaves 5000 - 32 = 4968 tokens for the answer.
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), kSamples, &p), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        // The prompt: 3 + 25 audio + 3 instruction ids + "[/INST]".
        EXPECT_TRUE(log.has("voxtral run: output truncated at 4968 tokens")) << log.all().substr(0, 2000);
        // Growth stops at the session's context: doubling 4096 would give 8192, but the cache ends
        // at 5000.
        EXPECT_EQ(m.state().kv.n_ctx, 5000);
        answer = transcribe_raw_text(m.session.get());
    }
    // Guards the comparison below, which two empty or very short answers would pass without
    // proving anything.
    EXPECT_GT(answers[0].size(), 4000u);
    EXPECT_EQ(answers[0], answers[1]);

    // The session's context bounds the answer; the first cache stays.
    Loaded bounded(spec, TRANSCRIBE_PRECISION_F32, 2048);
    ASSERT_EQ(bounded.status, TRANSCRIBE_OK);
    LogLines log;
    ASSERT_EQ(transcribe_run(bounded.session.get(), pcm.data(), kSamples, &p), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Same prompt of 32 in a context of 2048: 2048 - 32 = 2016.
    EXPECT_TRUE(log.has("voxtral run: output truncated at 2016 tokens")) << log.all().substr(0, 2000);
    // The cache keeps its first size even though the context is smaller, so the limit on the
    // answer must come from the context and not from the cache.
    EXPECT_EQ(bounded.state().kv.n_ctx, 4096);
}

TEST(VoxtralRun, InstructionAnswerGrowsWindowAndCache) { in_fresh_process(instruction_answer_grows_the_cache); }

// Dumping keeps the text; a prompt longer than the prefill chunk dumps only its logits.
void dumps_leave_the_text() {
    TempDir dir;
    // Stays set until the process ends, so the body is run through in_fresh_process to keep the
    // dumps away from other tests.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    VoxtralSpec spec = scripted();
    spec.decoder.chain(spec.vocab.id("[TRANSCRIBE]"), spec.vocab.encode(" hello world"), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(kSamples);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), kSamples, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "hello world");
    for (const char * name : {"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out", "dec.token_emb",
                              "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".json"))) << name;

    // Set after the model is loaded and still obeyed, so the chunk size must be read no earlier
    // than the run.
    const ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "8");
    LogLines log;
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), kSamples, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "hello world");
    // The first run has already written the files, so their presence would prove nothing about
    // this one; the log is checked instead.
    EXPECT_TRUE(log.has("voxtral run: T_prompt=30 exceeds the 8-token prefill chunk")) << log.all();
    // 30 tokens in pieces of 8 are 8 + 8 + 8 + 6, hence 4 chunks with a shorter last one.
    EXPECT_TRUE(log.has("voxtral prefill: 30 tokens in 4 chunks of 8")) << log.all();
}

TEST(VoxtralRun, DumpsLeaveTheText) { in_fresh_process(dumps_leave_the_text); }

}  // namespace
