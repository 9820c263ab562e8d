// Canary-Qwen runs: the budget and cache sizes, the refused long input,
// scripted decoders through the C interface (a text, an end token first, a
// stuck decoder, a budget stop), the abort hook asked once, the refused
// task and timestamps, the segment's end, and the prefill's logits against
// the float64 reference.
#include "arch/canary_qwen/encoder.h"
#include "arch/canary_qwen/run.h"
#include "audio_lm_reference.h"
#include "canary_qwen_fixture.h"
#include "log_lines.h"
#include "support/scoped_env.h"
#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::canary_qwen::clip;
using orvel::test::canary_qwen::Loaded;
using orvel::test::canary_qwen::run_params;
namespace cq = transcribe::canary_qwen;
namespace lm = transcribe::causal_lm;

// The last prompt token: the assistant line's feed.
int32_t prompt_end(const LmVocab & v) { return v.id("\n"); }

// Checks the sizing arithmetic without a run: audio tokens, then the output budget, then the cache
// window that must hold prompt, audio and output together.
TEST(CanaryQwenRun, BudgetAndCacheFollowTheAudio) {
    const Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const int32_t fixed = static_cast<int32_t>(m.get().prefix.size() + m.get().suffix.size());
    struct Case {
        int seconds;
        int32_t budget, cache;
    };
    for (const Case c : {Case{10, 256, 1024}, Case{60, 720, 2048}}) {
        // A second is 100 feature frames and eight frames make one audio token, so 60 s is 6,000
        // frames and 750 tokens. n adds the prompt tokens around the audio, whose number does not
        // depend on its length.
        const int32_t t = cq::audio_tokens(c.seconds * 100), n = t + fixed;
        // At 60 s the budget is 720, twelve tokens a second. The same rate would give 120 at 10 s,
        // so the 256 expected there is the floor.
        const int32_t b = lm::output_budget(t, 80.0, 4096, n);
        EXPECT_EQ(b, c.budget) << c.seconds;
        // The window is a power of two that holds prompt and budget: at 60 s, 750 + 720 + the
        // fixed tokens is just over 1,470, which needs 2048.
        EXPECT_EQ(lm::pow2_window(n + b, 4096), c.cache) << c.seconds;
    }
}

// One scripted decoder and what its run must leave behind. The status also decides the truncation
// flag the test expects, so a new case needs no field for it.
struct RunCase {
    const char * what;
    // A std::function and not a plain pointer, because the hundred-token case captures a local
    // vector by reference.
    std::function<void(CanaryQwenSpec &)> script;
    transcribe_status status;
    const char * text;  // NULL: any text of some length
    const char * log;   // a line the run logs, or ""
};

TEST(CanaryQwenRun, ScriptedDecoders) {
    // A hundred tokens that each decode to text: printable ASCII and a few words.
    std::vector<int32_t> hundred;
    // The codes 33 to 126 give 94 tokens, their value used directly as the token id; the six words
    // below bring the list to 100.
    for (int32_t b = 33; b <= 126; ++b) hundred.push_back(b);
    const LmVocab v = canary_qwen_scripted().vocab;
    for (const char * w : {"Hello", " world", " again", "Transcribe", " the", " following"}) hundred.push_back(v.id(w));
    // A chain names the token that starts it, the tokens to emit and the one that follows the
    // last. Ending on "Hello" again instead of the end token is what makes the stuck decoder. The
    // cycle has a period of 100, long enough to reach the 256-token budget without being stopped
    // as a repetition.
    const std::vector<RunCase> cases = {
        {"a sentence",
         [](CanaryQwenSpec & s) { s.decoder.chain(prompt_end(s.vocab), s.vocab.encode("Hello world again."), s.vocab.eos); },
         TRANSCRIBE_OK, "Hello world again.", ""},
        {"end token first", [](CanaryQwenSpec &) {}, TRANSCRIBE_OK, "", ""},
        {"one token forever",
         [](CanaryQwenSpec & s) { s.decoder.chain(prompt_end(s.vocab), {s.vocab.id("Hello")}, s.vocab.id("Hello")); },
         TRANSCRIBE_ERR_OUTPUT_REPETITION, "Hello", ""},
        {"a cycle of a hundred", [&](CanaryQwenSpec & s) { s.decoder.cycle(prompt_end(s.vocab), hundred); },
         TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr,
         "canary_qwen run: output truncated at 256 tokens \u2014 decode reached the generation budget before "
         "end-of-stream; the transcript may be incomplete."},
    };
    // The second length is one sample short of a second, to show how the segment's end is rounded.
    for (const int n : {16000, 15999}) {
        const std::vector<float> pcm = clip(n);
        for (const RunCase & c : cases) {
            // The failing cases run at one length only; the shorter clip is there for the end
            // time.
            if (n == 15999 && c.status != TRANSCRIBE_OK) continue;
            CanaryQwenSpec spec = canary_qwen_scripted();
            c.script(spec);
            Loaded m(spec);
            ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
            // Created after the load, so that the run's own lines are what the checks look at.
            LogLines log;
            ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), c.status) << c.what << "\n" << log.all();
            transcribe_session * s = m.session.get();
            // The stuck decoder's text is a single "Hello": the repeated tail is cut down to one
            // copy, and the text stays readable although the run returned an error.
            if (c.text != nullptr) EXPECT_STREQ(transcribe_full_text(s), c.text) << c.what;
            else EXPECT_GT(std::string(transcribe_full_text(s)).size(), 20u) << c.what;
            // The raw text holds no prompt here, unlike that of the Canary runs, so both texts
            // must be equal.
            EXPECT_STREQ(transcribe_raw_text(s), transcribe_full_text(s)) << c.what;
            // Both the repetition stop and the budget stop set the flag.
            EXPECT_EQ(transcribe_was_truncated(s), c.status != TRANSCRIBE_OK) << c.what;
            EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
            // One segment is expected even when the end token comes first and the text is empty.
            ASSERT_EQ(transcribe_n_segments(s), 1) << c.what;
            transcribe_segment seg;
            transcribe_segment_init(&seg);
            ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
            EXPECT_STREQ(seg.text, transcribe_full_text(s)) << c.what;
            EXPECT_EQ(seg.t0_ms, 0);
            // Milliseconds are rounded down: 15,999 samples at 16 per millisecond are 999.94 ms,
            // reported as 999.
            EXPECT_EQ(seg.t1_ms, n == 16000 ? 1000 : 999) << c.what;
            EXPECT_EQ(transcribe_n_tokens(s), 0);
        }
    }
}

// One session takes every refusal, then an abort, then a good run, so the last step also shows
// that none of the earlier ones spoils the session.
TEST(CanaryQwenRun, AbortTaskAndTimestampsLeaveNoResult) {
    CanaryQwenSpec spec = canary_qwen_scripted();
    spec.decoder.chain(prompt_end(spec.vocab), spec.vocab.encode("Hello world."), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip(16000);

    transcribe_run_params p = run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    LogLines log;
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // A file that claims translation still has no prompt that asks for it.
    m.get().caps.translate = true;
    // With the capability claimed, a check of the capability alone would let the request through;
    // the refusal must still come.
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    EXPECT_TRUE(log.has("canary_qwen run: this model only transcribes")) << log.all();
    p = run_params();
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
    EXPECT_STREQ(transcribe_full_text(s), "");

    // Static, because the hook is a plain function pointer and its lambda can capture nothing.
    // That is also why the count has to be reset by hand before the second hook.
    static int asked = 0;
    m.state().abort_callback = [](void *) { return ++asked > 0; };
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(m.state().features.empty()) << "no feature was computed";
    EXPECT_EQ(transcribe_n_segments(s), 0);

    // Asked once at the start only: a hook that refuses later never stops a run.
    asked = 0;
    // The first question gets "go on" and a second would get "stop", so a run that asked again
    // would end as aborted.
    m.state().abort_callback = [](void *) { return ++asked > 1; };
    ASSERT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(asked, 1);
    EXPECT_STREQ(transcribe_full_text(s), "Hello world.");
}

TEST(CanaryQwenRun, LongInputIsRefusedAndTheCacheIsReused) {
    CanaryQwenSpec spec = canary_qwen_scripted();
    spec.decoder.chain(prompt_end(spec.vocab), spec.vocab.encode("Hello world."), spec.vocab.eos);
    {
        // The last argument shrinks the context to 400 tokens, so that 30 s of audio is already
        // too much.
        Loaded m(spec, TRANSCRIBE_PRECISION_DEFAULT, 400);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const int32_t fixed = static_cast<int32_t>(m.get().prefix.size() + m.get().suffix.size());
        const std::vector<float> pcm = clip(16000 * 30);
        LogLines log;
        EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000 * 30, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        // 30 s are 3,000 frames, hence 375 audio tokens. The need is worked out with the floor of
        // 256 output tokens and not with the 360 that twelve a second would give.
        const std::string line = "canary_qwen run: input too long \u2014 375 audio + " + std::to_string(fixed) +
                                 " prompt tokens leave no room for output within the 400-token context (need " +
                                 std::to_string(375 + fixed + 256) + ").";
        EXPECT_TRUE(log.has(line)) << log.all();
    }
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // The cache exists before the first run. Its tensor's address is kept to tell a reused cache
    // from a rebuilt one.
    const ggml_tensor * first = m.state().kv.k;
    const std::vector<float> pcm = clip(16000 * 60);
    // 750 audio tokens, a budget of 720 and the prompt stay below 2048, so nothing is rebuilt.
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000 * 60, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv.k, first) << "the first 2048 positions suffice";
    // Just the first second of the same clip: a shorter run keeps the larger cache, and what the
    // longer run left in it must not change the text.
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv.k, first);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world.");
    // 1,500 audio tokens and a budget of 1,440 outgrow it: rebuilt at 4096.
    const std::vector<float> longer = clip(16000 * 120);
    ASSERT_EQ(transcribe_run(m.session.get(), longer.data(), 16000 * 120, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv.n_ctx, 4096);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world.");
}

// Runs the prefill graph by hand with made-up audio embeddings in place of the encoder's output,
// so a difference points at the decoder or at how the audio is spliced in.
TEST(CanaryQwenRun, PrefillLogitsMatchTheFloat64Reference) {
    Loaded m({}, TRANSCRIBE_PRECISION_F32);  // an F16 cache would round the keys
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    cq::CanaryQwenSession & s = m.state();
    const cq::CanaryQwenModel & model = m.get();
    const cq::CanaryQwenHParams & hp = model.hparams;
    const int32_t t = 5, h = hp.dec_hidden;
    std::vector<float> audio(static_cast<size_t>(t * h));
    // A fixed sine gives varied values within 0.5 of zero that are the same on every run.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));
    // The ids include the places the audio will take, so n is prefix + 5 + suffix; the suffix
    // length passed to the graph below is derived from that.
    const std::vector<int32_t> ids = cq::prompt_ids(model, t);
    const int32_t n = static_cast<int32_t>(ids.size()), prefix = static_cast<int32_t>(model.prefix.size());

    // Comes before the graph is built, since the graph is made in this context.
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 32), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(s, model.plan), TRANSCRIBE_OK);
    const lm::PrefillGraph g = cq::build_prefill_graph(s.graph_ctx.get(), model.weights, hp, s.kv, n, t, prefix,
                                                       n - prefix - t, false, true);
    ASSERT_NE(g.graph, nullptr);
    // The scheduler has to be reset before it allocates another graph, and the inputs can be
    // written only after that allocation gives them storage.
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ggml_nbytes(g.ids));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    // Half floats, because the copy below takes its byte count from the graph's mask tensor;
    // another element type here would not match that size.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n);
    // Causal: row r may look at columns 0 to r. Row 1 is 0, 0, then minus infinity to the end.
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) mask[static_cast<size_t>(r * n + c)] = ggml_fp32_to_fp16(c <= r ? 0.0f : -INFINITY);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));

    TempDir dir;
    write_f32(dir / "audio.f32", audio);
    // The reference gets the same ids, audio and prefix length, so it puts the audio rows at the
    // same positions as the graph.
    const std::string fields = decoder_fields(hp, ids) + "\"injection\": \"splice\", \"prefix\": " +
                               std::to_string(prefix) + ", \"audio\": \"" + (dir / "audio.f32").string() + "\"";
    const std::vector<double> want = audio_lm_reference("decoder", dir.path(), model.weight_ctx.get(), m.writer, fields,
                                                        static_cast<size_t>(n) * hp.dec_vocab_size);
    // Stops here on a short result, because the next line steps back a whole row from the end.
    ASSERT_EQ(want.size(), static_cast<size_t>(n) * hp.dec_vocab_size);
    // The reference returns a row of logits for each of the n positions, while the graph's logits
    // are compared with the last row, the one that picks the first output token.
    const std::vector<double> last(want.end() - hp.dec_vocab_size, want.end());
    EXPECT_LT(max_abs_diff(logits, last), 1e-4);
}

TEST(CanaryQwenRun, PerfDebugProfilesTheDecode) {
    CanaryQwenSpec spec = canary_qwen_scripted();
    spec.decoder.chain(prompt_end(spec.vocab), spec.vocab.encode("Hello world."), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // Set after the load and before the run, so the run must be what picks it up.
    const ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", std::string("1"));
    const std::vector<float> pcm = clip(16000);
    LogLines log;
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    // "Hello" comes from the prefill; " world", "." and the end token from three steps.
    const int32_t n = static_cast<int32_t>(m.get().prefix.size() + m.get().suffix.size()) + cq::audio_tokens(100);
    // Timings and node counts vary, so those lines are matched by their label alone; the prompt
    // length, window and step count are fixed by the script and matched in full.
    for (const std::string & line :
         {std::string("[profile_decode] step graph: n_nodes="), std::string("[profile_decode]   op MUL_MAT"),
          "[profile_decode] T_prompt=" + std::to_string(n) + " max_n_kv=1024 steps=3 use_flash=1",
          std::string("[profile_decode] per-step compute ms: mean="),
          std::string("[profile_decode] per-step argmax_get ms: mean=")})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
}

void dumps_leave_the_text() {
    TempDir dir;
    // Must precede any engine call, as the setting is read once. It is not restored, which is
    // harmless because the process ends with this function.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    CanaryQwenSpec spec = canary_qwen_scripted();
    // Three layers, to match the three encoder block dumps listed below.
    spec.encoder.n_layers = 3;
    spec.decoder.chain(prompt_end(spec.vocab), spec.vocab.encode("Hello world."), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(24000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 24000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world.");
    for (const char * name : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out",
                              "enc.block.2.out", "enc.final", "perception.proj.out", "dec.audio_injected",
                              "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".json"))) << name;
}

// Dumping is read once per process, so the run goes in a fresh one.
TEST(CanaryQwenRun, DumpsLeaveTheText) { in_fresh_process(dumps_leave_the_text); }

}  // namespace
