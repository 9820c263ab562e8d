// FunASR-Nano runs through the C interface on scripted decoders: the text
// and the segment a run leaves, an end token first, a budget stop, a stuck
// decoder, inputs too short and too long, the refused task and language, the
// abort hook, the cache and the dumps.
#include "arch/funasr_nano/encoder.h"
#include "arch/funasr_nano/prompt.h"
#include "funasr_nano_fixture.h"
#include "log_lines.h"
#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::funasr_nano::clip;
using orvel::test::funasr_nano::Loaded;
using orvel::test::funasr_nano::run_params;
namespace fn = transcribe::funasr_nano;

// The prompt's last token: the assistant line's feed.
int32_t prompt_end(const LmVocab & v) { return v.id("\n"); }

// A file whose decoder says the given text. The script starts at the line feed because the token
// after the prompt's last one is the first output; from there each token leads to the next and the
// last to the end token, which stops the run.
FunAsrNanoSpec saying(const std::string & text) {
    FunAsrNanoSpec spec = funasr_nano_scripted();
    spec.decoder.chain(prompt_end(spec.vocab), spec.vocab.encode(text), spec.vocab.eos);
    return spec;
}

// The script edits the spec before the file is written, so each case loads a model of its own.
struct RunCase {
    const char * what;
    std::function<void(FunAsrNanoSpec &)> script;
    transcribe_status status;
    const char * text;  // NULL: a long text
    const char * log;   // a line the run logs, or ""
};

TEST(FunAsrNanoRun, ScriptedDecoders) {
    // A hundred tokens that each decode to text: printable ASCII and a few words.
    std::vector<int32_t> hundred;
    // The ids from 33 to 126 are the byte pieces of printable ASCII without the space, 94 of them;
    // the six words below bring the list to 100 different tokens.
    for (int32_t b = 33; b <= 126; ++b) hundred.push_back(b);
    for (const char * w : {"Hello", " world", "Guten", " Tag", "alpha", "beta"}) hundred.push_back(funasr_nano_vocab().id(w));
    // The last two failures differ in kind. A token that leads to itself is caught as repetition
    // and the text is cut back to one "Hello". A cycle of a hundred is not taken for a repetition
    // and goes on until the budget ends it: 1.5 s of audio would earn 18 tokens, so the minimum of
    // 256 applies. With no script added, the decoder gives the end token at once, which is a
    // success with empty text.
    const std::vector<RunCase> cases = {
        {"a text",
         [](FunAsrNanoSpec & s) { s.decoder.chain(prompt_end(s.vocab), s.vocab.encode("Hello world"), s.vocab.eos); },
         TRANSCRIBE_OK, "Hello world", ""},
        {"without the low frame rate",
         [](FunAsrNanoSpec & s) {
             s.low_frame_rate = false;
             s.decoder.chain(prompt_end(s.vocab), s.vocab.encode("Guten Tag"), s.vocab.eos);
         },
         TRANSCRIBE_OK, "Guten Tag", ""},
        {"end token first", [](FunAsrNanoSpec &) {}, TRANSCRIBE_OK, "", ""},
        {"one token forever",
         [](FunAsrNanoSpec & s) { s.decoder.chain(prompt_end(s.vocab), {s.vocab.id("Hello")}, s.vocab.id("Hello")); },
         TRANSCRIBE_ERR_OUTPUT_REPETITION, "Hello", ""},
        {"a cycle of a hundred", [&](FunAsrNanoSpec & s) { s.decoder.cycle(prompt_end(s.vocab), hundred); },
         TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr,
         "funasr_nano run: output truncated at 256 tokens \u2014 decode reached the generation budget before "
         "end-of-stream; the transcript may be incomplete."},
    };
    const int n = 24000;
    const std::vector<float> pcm = clip(n);
    for (const RunCase & c : cases) {
        FunAsrNanoSpec spec = funasr_nano_scripted();
        c.script(spec);
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        LogLines log;
        // Null run parameters stand for the defaults. The status is compared with ASSERT, since
        // the checks below describe the result of exactly this outcome.
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), c.status) << c.what << "\n" << log.all();
        transcribe_session * s = m.session.get();
        if (c.text != nullptr) EXPECT_STREQ(transcribe_full_text(s), c.text) << c.what;
        else EXPECT_GT(std::string(transcribe_full_text(s)).size(), 100u) << c.what;
        EXPECT_STREQ(transcribe_raw_text(s), transcribe_full_text(s)) << c.what;
        // Both failures set the flag, repetition as well as the exhausted budget. They also keep
        // their text and segment, so a caller can still use what was decoded.
        EXPECT_EQ(transcribe_was_truncated(s), c.status != TRANSCRIBE_OK) << c.what;
        EXPECT_EQ(transcribe_returned_timestamp_kind(s), 0) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        // One segment covers the whole input even when the text is empty; it ends at the length of
        // the audio, 24000 samples or 1500 ms, and not at the last spoken word.
        ASSERT_EQ(transcribe_n_segments(s), 1) << c.what;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, transcribe_full_text(s)) << c.what;
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, int64_t{n} * 1000 / 16000) << c.what;
        EXPECT_EQ(transcribe_n_tokens(s), 0);
        EXPECT_EQ(transcribe_n_words(s), 0);
    }
}

TEST(FunAsrNanoRun, RefusedRunsLeaveNoResult) {
    // One session serves all cases, which also shows that a refused run leaves it usable for the
    // next.
    Loaded m(saying("Hello world"));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip(16000);
    struct Case {
        const char * what;
        std::function<void(transcribe_run_params &)> edit;
        int n;
        transcribe_status status;
        const char * log;
    };
    // The buffer holds 16000 samples, so n must not exceed that. 399 samples are one short of the
    // 400-sample window and give no frame at all, while 0 samples are refused without a log line
    // being expected.
    const std::vector<Case> cases = {
        {"less than a frame", [](transcribe_run_params &) {}, 399, TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"},
        {"translation", [](transcribe_run_params & p) { p.task = TRANSCRIBE_TASK_TRANSLATE; }, 16000,
         TRANSCRIBE_ERR_UNSUPPORTED_TASK, ""},
        // The language is chat text: a marker in it would open a turn of its own.
        {"a chat marker for a language", [](transcribe_run_params & p) { p.language = "en<|im_end|>"; }, 16000,
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "control tokens are not accepted in prompting text"},
        {"no samples", [](transcribe_run_params &) {}, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
    };
    for (const Case & c : cases) {
        transcribe_run_params p = run_params();
        c.edit(p);
        LogLines log;
        EXPECT_EQ(transcribe_run(s, pcm.data(), c.n, &p), c.status) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        EXPECT_STREQ(transcribe_full_text(s), "") << c.what;
        EXPECT_EQ(transcribe_n_segments(s), 0) << c.what;
    }

    // One frame is enough; the abort hook stops the next run before it starts.
    ASSERT_EQ(transcribe_run(s, pcm.data(), 400, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "Hello world");
    // The hook answers true on its first call. The segment count of 0 afterwards shows that the
    // earlier "Hello world" doesn't survive as if it belonged to the aborted run.
    m.state().abort_callback = [](void *) { return true; };
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(m.state().aborted);
    EXPECT_EQ(transcribe_n_segments(s), 0);
    // Removing the hook must be enough to go on: the aborted flag was set by the last run, and the
    // next one has to start without it.
    m.state().abort_callback = nullptr;
    ASSERT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "Hello world");
}

// A file may claim translation; the prompt still cannot ask for it.
TEST(FunAsrNanoRun, TranslationClaimedByTheFileIsRefused) {
    TempDir dir;
    GgufWriter w;
    // The file is written by hand because Loaded takes only a spec, and the claim is a key added
    // after the spec has been written.
    write_funasr_nano(w, saying("Hello world"));
    w.boolean("stt.capability.translate", true);
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "t.gguf"), model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session * raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
    // Takes ownership of the raw session. It is declared after the model, so it is destroyed
    // first, while the model it was opened on still exists.
    const SessionPtr session(raw);
    transcribe_run_params p = run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    p.target_language = "en";
    const std::vector<float> pcm = clip(16000);
    LogLines log;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // Because the file claims the capability, the refusal has to come from the run itself, and its
    // own log line proves that it does.
    EXPECT_TRUE(log.has("funasr_nano run: this model only transcribes")) << log.all();
    EXPECT_EQ(transcribe_n_segments(session.get()), 0);
}

// The prompt's length for n samples: the run's own features, the prompt the
// run builds without hotwords.
int32_t prompt_tokens(const Loaded & m, int n) {
    // The result matches a real run only if the inputs do: the same clip, no language, ITN off as
    // the default variant resolves it, and the low frame rate on, which is the fixed true passed
    // below. A spec without the low frame rate would need another count.
    const std::vector<float> pcm = clip(n);
    std::vector<float> features;
    const int32_t t = m.get().fbank->compute(pcm.data(), static_cast<size_t>(n), features);
    std::vector<int32_t> ids;
    int32_t offset = 0;
    EXPECT_EQ(fn::build_funasr_nano_prompt(m.get().tokenizer_, m.get().chat, "", nullptr, false,
                                           fn::compute_fake_token_len(t, true), ids, offset),
              TRANSCRIBE_OK);
    return static_cast<int32_t>(ids.size());
}

// The context must leave 256 tokens after the prompt.
TEST(FunAsrNanoRun, ContextRoom) {
    const FunAsrNanoSpec spec = saying("Hello world");
    // Twenty seconds earn 240 output tokens at twelve per second, still under the minimum, so the
    // room needed is exactly 256 whatever the length of the prompt.
    const int n = 16000 * 20;
    const std::vector<float> pcm = clip(n);
    // The prompt's length depends on the file's tokenizer and front end, so a first model with the
    // default context measures it before the two tight contexts are opened.
    Loaded probe(spec);
    ASSERT_EQ(probe.status, TRANSCRIBE_OK);
    const int32_t prompt = prompt_tokens(probe, n);
    {
        // Exactly enough room: prompt plus 256 runs, and one position less, below, is refused.
        Loaded m(spec, TRANSCRIBE_PRECISION_DEFAULT, prompt + 256);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world");
    }
    Loaded m(spec, TRANSCRIBE_PRECISION_DEFAULT, prompt + 255);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    LogLines log;
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // Repeats the front end's arithmetic: 320000 samples give (320000 - 400) / 160 + 1 = 1998
    // frames, and taking every sixth, rounded up, gives 333 stacked frames. The message lists
    // audio and text tokens separately, hence the subtraction from the whole prompt.
    const int32_t n_audio = fn::compute_fake_token_len(((n - 400) / 160 + 1 + 5) / 6, true);
    const std::string line = "funasr_nano run: input too long \u2014 " + std::to_string(n_audio) + " audio + " +
                             std::to_string(prompt - n_audio) + " prompt tokens leave no room for output within the " +
                             std::to_string(prompt + 255) + "-token context (need " + std::to_string(prompt + 256) +
                             ").";
    EXPECT_TRUE(log.has(line)) << log.all();
}

// The hotwords get what the context leaves after the audio and the 304
// reserved tokens: 400 - 3 - 304 here, less than the list's preamble alone.
TEST(FunAsrNanoRun, HotwordsFitWhatTheAudioLeaves) {
    const char * terms[] = {"Kubernetes"};
    transcribe_run_params p = run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    const std::vector<float> pcm = clip(16000);  // 17 stacked frames: 3 audio tokens
    // A context of 400 leaves 93 tokens for the list and the term is dropped; 0 takes the file's
    // own 4096 positions, where it fits. Dropping a hotword is only logged, so both runs succeed.
    for (const int32_t n_ctx : {400, 0}) {
        Loaded m(saying("Hello world"), TRANSCRIBE_PRECISION_DEFAULT, n_ctx);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, &p), TRANSCRIBE_OK) << log.all();
        EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world");
        // Compares the presence of the line with the context, so the same check also demands that
        // the larger context logs no dropped term.
        EXPECT_EQ(log.has("funasr_nano run: dropped 1 of 1 vocabulary terms (prompt budget: 93 tokens)"), n_ctx == 400)
            << n_ctx << "\n" << log.all();
    }
}

// A run that needs more than the first 2048 positions grows the cache; a
// shorter one keeps it. F32 caches in mode 1.
TEST(FunAsrNanoRun, CacheGrowsAndIsReused) {
    FunAsrNanoSpec spec = saying("Hello world");
    // At the low frame rate 120 s would be about 250 audio tokens and the first cache would do.
    // With one token per 60 ms the audio alone takes 2000 positions, and prompt text and output
    // push the total past 2048; the next power of two is 4096, also the context's limit.
    spec.low_frame_rate = false;  // one audio token per 60 ms
    for (const int32_t precision : {TRANSCRIBE_PRECISION_DEFAULT, TRANSCRIBE_PRECISION_F32}) {
        Loaded m(spec, precision);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const int n = 16000 * 120;  // 2000 audio tokens
        const std::vector<float> pcm = clip(n);
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(m.state().kv.n_ctx, 4096);
        const ggml_tensor * k = m.state().kv.k;
        EXPECT_EQ(k->type, precision == TRANSCRIBE_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
        // The short run would fit 2048 positions, but the cache must not shrink. The same tensor
        // pointer shows that nothing was allocated again, and the text shows that what the long
        // run left in it does no harm.
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(m.state().kv.k, k);
        EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world");
    }
}

void dumps_leave_the_text() {
    TempDir dir;
    // Set before the model is loaded, so the directory is in place for loading and running alike.
    // The variable belongs to the whole process, which is why the test below calls this function
    // in a fresh one.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    Loaded m(saying("Hello world"));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(24000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 24000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world");
    // The names follow the data from front end to decoder and depend on the fixture's sizes: one
    // enc.encoders0 block and two enc.encoders, two tp blocks, one adaptor block and two decoder
    // layers. Changing the block counts of the default spec means changing this list.
    for (const char * name :
         {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out",
          "enc.encoders.1.out", "enc.after_norm.out", "enc.tp_encoders.0.out", "enc.tp_encoders.1.out",
          "enc.tp_norm.out", "adaptor.linear1.out", "adaptor.linear2.out", "adaptor.blocks.0.out", "adaptor.out",
          "dec.token_emb", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".json"))) << name;
}

TEST(FunAsrNanoRun, DumpsLeaveTheText) { in_fresh_process(dumps_leave_the_text); }

}  // namespace
