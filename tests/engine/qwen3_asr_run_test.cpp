// Qwen3-ASR runs through the C interface on scripted decoders: the texts,
// the language and the segment a run leaves, an end token first, a stuck
// decoder, a budget stop, the abort hook, the refused task, and the dumps.
#include "log_lines.h"
#include "qwen3_asr_fixture.h"
#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::qwen3_asr::clip;
using orvel::test::qwen3_asr::Loaded;
using orvel::test::qwen3_asr::run_params;
using orvel::test::qwen3_asr::scripted;

std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The last prompt token without a language hint: the assistant line's feed.
int32_t prompt_end(const LmVocab & v) { return v.id("\n"); }

// The reply of a model that names its language itself: prefix, tag, then the text.
std::vector<int32_t> announced(const LmVocab & v, const std::string & text) {
    return concat({v.id("language"), v.id(" English"), v.id("<asr_text>")}, v.encode(text));
}

// One scripted run and what it must leave behind. A null language means no hint; a null text means
// that only the length of the transcript is checked.
struct RunCase {
    const char * what;
    std::function<void(Qwen3AsrSpec &)> script;
    const char * language;
    transcribe_status status;
    const char * text;
    const char * detected;
    const char * log;  // a line the run logs, or ""
};

TEST(Qwen3AsrRun, ScriptedDecoders) {
    // A hundred tokens that each decode to text: printable ASCII and a few words.
    std::vector<int32_t> hundred;
    // Codes 33 to 126 are 94 ids, and the six words bring the block to 100.
    for (int32_t b = 33; b <= 126; ++b) hundred.push_back(b);
    for (const char * w : {"Hello", " world", "Guten", " Tag", "Saluton", " hi"}) hundred.push_back(qwen3_asr_vocab().id(w));
    // The last two cases separate the two ways of running on. A single repeated token ends as a
    // repetition cut to one "Hello". A block of 100 fits into the 256-token budget fewer than
    // three times, so the budget stops it and the text stays long.
    const std::vector<RunCase> cases = {
        {"announced language",
         [](Qwen3AsrSpec & s) { s.decoder.chain(prompt_end(s.vocab), announced(s.vocab, "Hello world."), s.vocab.eos); },
         nullptr, TRANSCRIBE_OK, "Hello world.", "en", ""},
        {"language hint",
         [](Qwen3AsrSpec & s) {
             // With a hint the prompt ends in the tag instead of the newline, so the script has to
             // start from there.
             s.decoder.chain(s.vocab.id("<asr_text>"), s.vocab.encode("Guten Tag"), s.vocab.eos);
         },
         "de", TRANSCRIBE_OK, "Guten Tag", "", ""},
        {"end token first", [](Qwen3AsrSpec &) {}, nullptr, TRANSCRIBE_OK, "", "", ""},
        {"one token forever",
         [](Qwen3AsrSpec & s) { s.decoder.chain(prompt_end(s.vocab), {s.vocab.id("Hello")}, s.vocab.id("Hello")); },
         nullptr, TRANSCRIBE_ERR_OUTPUT_REPETITION, "Hello", "", ""},
        {"a cycle of a hundred",
         [&](Qwen3AsrSpec & s) { s.decoder.cycle(prompt_end(s.vocab), hundred); }, nullptr,
         TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr, "",
         "qwen3_asr run: output truncated at 256 tokens \u2014 decode reached the generation budget before "
         "end-of-stream; the transcript may be incomplete."},
    };
    const int n = 24000;
    const std::vector<float> pcm = clip(n);
    for (const RunCase & c : cases) {
        // Each case gets its own spec, and the script must edit it before the model is built from
        // it.
        Qwen3AsrSpec spec = scripted();
        c.script(spec);
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        transcribe_run_params p = run_params();
        p.language = c.language;
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), n, &p), c.status) << c.what << "\n" << log.all();
        transcribe_session * s = m.session.get();
        if (c.text != nullptr) EXPECT_STREQ(transcribe_full_text(s), c.text) << c.what;
        else EXPECT_GT(std::string(transcribe_full_text(s)).size(), 20u) << c.what;
        // The hinted case expects an empty string here: the field reports what the model
        // announced, not what the caller asked for.
        EXPECT_STREQ(transcribe_detected_language(s), c.detected) << c.what;
        // Both error statuses of the table count as truncated, the repetition stop as well as the
        // budget stop.
        EXPECT_EQ(transcribe_was_truncated(s), c.status != TRANSCRIBE_OK) << c.what;
        EXPECT_EQ(transcribe_returned_timestamp_kind(s), 0) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        // One segment is expected even when the end token comes first and the text is empty.
        ASSERT_EQ(transcribe_n_segments(s), 1) << c.what;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, transcribe_full_text(s)) << c.what;
        EXPECT_EQ(seg.t0_ms, 0);
        // 24000 samples at 16 kHz give 1500 ms. The product is widened to 64 bits because samples
        // times 1000 would overflow 32 bits beyond about 2.1 million samples.
        EXPECT_EQ(seg.t1_ms, int64_t{n} * 1000 / 16000) << c.what;
        EXPECT_EQ(transcribe_n_tokens(s), 0);
        EXPECT_EQ(transcribe_n_words(s), 0);
    }
}

// The order matters: the refused and aborted calls come before any successful run, so the empty
// text shows that they produced nothing themselves.
TEST(Qwen3AsrRun, AbortTranslationAndArgumentsLeaveNoResult) {
    Qwen3AsrSpec spec = scripted();
    spec.decoder.chain(prompt_end(spec.vocab), announced(spec.vocab, "Hello world."), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip(16000);

    transcribe_run_params p = run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // Null run parameters keep the translate task out of these two calls, so the sample count and
    // the null buffer are what gets refused.
    EXPECT_EQ(transcribe_run(s, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(s, nullptr, 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(transcribe_full_text(s), "");

    m.state().abort_callback = [](void *) { return true; };
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_ERR_ABORTED);
    // The flag stays readable after the run, and the later run on this session must succeed in
    // spite of it.
    EXPECT_TRUE(m.state().aborted);
    EXPECT_STREQ(transcribe_full_text(s), "");
    EXPECT_EQ(transcribe_n_segments(s), 0);

    // The same session runs again once the hook lets it.
    m.state().abort_callback = nullptr;
    ASSERT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "Hello world.");
    // The raw text keeps the language prefix and the tag that the full text drops.
    EXPECT_STREQ(transcribe_raw_text(s), "language English<asr_text>Hello world.");
}

// A second, shorter run keeps the cache it grew; F32 caches in mode 1.
TEST(Qwen3AsrRun, CacheGrowsAndIsReused) {
    Qwen3AsrSpec spec = scripted();
    spec.decoder.chain(prompt_end(spec.vocab), announced(spec.vocab, "Hello world."), spec.vocab.eos);
    for (const int32_t precision : {TRANSCRIBE_PRECISION_DEFAULT, TRANSCRIBE_PRECISION_F32}) {
        Loaded m(spec, precision);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const std::vector<float> pcm = clip(16000 * 70);  // 910 audio vectors: 2048 positions
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000 * 70, nullptr), TRANSCRIBE_OK);
        // The prompt has 15 + 910 = 925 tokens; even the smallest budget of 256 brings it to 1181,
        // past a window of 1024.
        EXPECT_EQ(m.state().kv.n_ctx, 2048);
        // Kept to compare addresses after the second run. One second of audio would fit 1024
        // positions, so an unchanged pointer shows that the larger cache was neither shrunk nor
        // rebuilt.
        const ggml_tensor * k = m.state().kv.k;
        EXPECT_EQ(k->type, precision == TRANSCRIBE_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
        EXPECT_EQ(m.state().kv.k, k);
        EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world.");
    }
}

// Runs with dumping switched on and expects the same transcript as without it, plus a .json file
// for each listed stage. It returns void because the ASSERT macros need that.
void dumps_leave_the_text() {
    TempDir dir;
    // Set before the model is loaded, so that load and run both see the directory.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    Qwen3AsrSpec spec = scripted();
    spec.decoder.chain(prompt_end(spec.vocab), announced(spec.vocab, "Hello world."), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(24000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 24000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "Hello world.");
    for (const char * name : {"enc.mel.in", "enc.subsample.out", "enc.proj.out", "dec.token_emb", "dec.audio_injected",
                              "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".json"))) << name;
}

// The environment variable applies to the whole process; a separate one keeps it from reaching the
// other tests.
TEST(Qwen3AsrRun, DumpsLeaveTheText) { in_fresh_process(dumps_leave_the_text); }

}  // namespace
