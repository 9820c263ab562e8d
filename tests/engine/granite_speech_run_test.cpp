// Granite Speech runs through the C interface on scripted decoders: the end
// token first, word time tags, speaker turns, a transcript prefix, a stuck
// decoder, a budget stop, audio too long for the context, and the cache kept
// between runs.
#include "granite_speech_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_speech::Loaded;
using orvel::test::granite_speech::prompt_end;
using orvel::test::granite_speech::scripted;
using orvel::test::granite_speech::Spec;

std::vector<float> clip(int n) { return granite_speech::pattern(static_cast<size_t>(n), 0.07); }

// One row of the table: script edits the spec before the model is loaded, the next three fields go
// into the run parameters, and the rest is what the run must give back.
struct RunCase {
    const char * what;
    std::function<void(Spec &)> script;
    int32_t timestamps, diarize;
    const char * prefix;
    transcribe_status status;
    // A NULL here makes the loop check only the length of the text, and raw is then not read.
    const char * text;  // NULL: a long one
    const char * raw;
    // n_speakers is compared with the speaker segments held in the model's state; a 0 also turns
    // on the check of the first segment's times.
    int32_t kind, n_words, n_segments, n_speakers;
    const char * log;
};

TEST(GraniteSpeechRun, ScriptedDecoders) {
    const auto id = [](const Spec & s, const char * piece) { return s.tokens.id(piece); };
    // Two cases share this output, so only the timestamps value tells them apart: with 3 the tags
    // become word times and leave the text, with 1 they stay in it as ordinary words.
    const auto tagged = [&](Spec & s) {
        s.decoder.chain(prompt_end(s), {id(s, "hello"), id(s, " [T:45]"), id(s, " world"), id(s, " [T:82]")},
                        s.tokens.eos);
    };
    // A hundred tokens that each decode to text, longer than the guard's periods.
    std::vector<int32_t> hundred;
    // Ids 33 to 126 are 94 tokens, and the six words below bring the cycle to 100. A run stopped
    // at 256 tokens has seen it only two and a half times.
    for (int32_t b = 33; b <= 126; ++b) hundred.push_back(b);
    for (const char * w : {"system", "user", "assistant", "hello", " world", " Hi"})
        hundred.push_back(granite_speech::vocab().id(w));
    const std::vector<RunCase> cases = {
        {"end token first", [](Spec &) {}, 1, 0, nullptr, TRANSCRIBE_OK, "", "", 0, 0, 1, 0, ""},
        {"word times", tagged, 3, 0, nullptr, TRANSCRIBE_OK, "hello world", "hello [T:45] world [T:82]", 3, 2, 1, 0,
         ""},
        {"tags as text", tagged, 1, 0, nullptr, TRANSCRIBE_OK, "hello [T:45] world [T:82]",
         "hello [T:45] world [T:82]", 0, 0, 1, 0, ""},
        {"speaker turns",
         [&](Spec & s) {
             // The speaker tags are missing from the expected text but kept in the raw text, and
             // each turn becomes a segment of its own.
             s.decoder.chain(prompt_end(s), {id(s, "[Speaker 1]:"), id(s, " Hi"), id(s, " [Speaker 2]:"), id(s, " Hello")},
                             s.tokens.eos);
         },
         1, 2, nullptr, TRANSCRIBE_OK, "Hi Hello", "[Speaker 1]: Hi [Speaker 2]: Hello", 0, 0, 2, 2, ""},
        {"transcript prefix", [&](Spec & s) { s.decoder.chain(id(s, "Hello"), {id(s, " world")}, s.tokens.eos); }, 1,
         0, "Hello", TRANSCRIBE_OK, "world", "Hello world", 0, 0, 1, 0, ""},
        {"one token forever", [&](Spec & s) { s.decoder.chain(prompt_end(s), {id(s, "hello")}, id(s, "hello")); }, 1, 0,
         nullptr, TRANSCRIBE_ERR_OUTPUT_REPETITION, "hello", "hello", 0, 0, 1, 0, ""},
        {"a cycle of a hundred", [&](Spec & s) { s.decoder.cycle(prompt_end(s), hundred); }, 1, 0, nullptr,
         TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr, nullptr, 0, 0, 1, 0,
         "granite run: output truncated at 256 tokens \u2014 decode reached the generation budget before "
         "end-of-stream; the transcript may be incomplete."},
    };
    const int n = 16000;
    const std::vector<float> pcm = clip(n);
    for (const RunCase & c : cases) {
        // Each case starts from a fresh spec and loads its own model, so no script or cache
        // reaches the next case.
        Spec spec = scripted();
        c.script(spec);
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.prefix = c.prefix;
        LogLines log;
        transcribe_session * s = m.session.get();
        // ASSERT leaves the whole test, so a wrong status here also skips the cases after it.
        ASSERT_EQ(transcribe_run(s, pcm.data(), n, &p), c.status) << c.what << "\n" << log.all();
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        if (c.text != nullptr) {
            EXPECT_STREQ(transcribe_full_text(s), c.text) << c.what;
            EXPECT_STREQ(transcribe_raw_text(s), c.raw) << c.what;
        } else {
            // Each token gives at least one character, so 256 of them pass 200 with room to spare.
            EXPECT_GT(std::string(transcribe_full_text(s)).size(), 200u) << c.what;
        }
        // Both error statuses in the table, repetition and truncation, must set the truncated flag
        // while the partial text stays readable.
        EXPECT_EQ(transcribe_was_truncated(s), c.status != TRANSCRIBE_OK) << c.what;
        EXPECT_EQ(transcribe_returned_timestamp_kind(s), c.kind) << c.what;
        EXPECT_EQ(transcribe_n_words(s), c.n_words) << c.what;
        EXPECT_EQ(transcribe_n_tokens(s), 0) << c.what;
        ASSERT_EQ(transcribe_n_segments(s), c.n_segments) << c.what;
        EXPECT_EQ(static_cast<int>(m.state().speaker_segments.size()), c.n_speakers) << c.what;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
        if (c.n_speakers == 0) {
            EXPECT_EQ(seg.t0_ms, 0) << c.what;
            // The last tag, [T:82], counts hundredths of a second and so ends the segment at 820
            // ms. Without word times the segment spans the clip: 16000 samples are 1000 ms.
            EXPECT_EQ(seg.t1_ms, c.kind == 3 ? 820 : 1000) << c.what;
        }
    }
}

// Three runs on one session, and their order matters: the first is refused, the second makes the
// cache grow, and the third must find it as the second left it.
TEST(GraniteSpeechRun, ContextLimitAndCache) {
    Spec spec = scripted();
    spec.decoder.chain(prompt_end(spec), {spec.tokens.id("hello")}, spec.tokens.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    // 40 ms an audio token: 30 s give 750 tokens, more than 700 positions take.
    m.state().n_ctx = 700;
    const std::vector<float> pcm = clip(16000 * 30);
    LogLines log;
    EXPECT_EQ(transcribe_run(s, pcm.data(), 16000 * 30, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has("granite run: input too long \u2014 750 audio + ")) << log.all();
    // The refusal comes before the cache is allocated, so an overlong clip costs no memory.
    EXPECT_EQ(m.state().kv.k, nullptr);

    // With 0 in place of 700 the same 30 seconds are accepted.
    m.state().n_ctx = 0;
    ASSERT_EQ(transcribe_run(s, pcm.data(), 16000 * 30, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), "hello");
    // 750 audio tokens, the prompt and 12 output tokens a second, to a multiple of 256.
    const int32_t grown = m.state().kv.n_ctx;
    EXPECT_EQ(grown % 256, 0);
    // 360 is 30 seconds at 12 output tokens. The sum is 1110, so with the rounding the cache has
    // at least 1280 positions.
    EXPECT_GE(grown, 750 + 360);
    const ggml_tensor * k = m.state().kv.k;
    ASSERT_EQ(transcribe_run(s, pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    // One second needs far fewer positions than the cache has; the same tensor pointer shows that
    // it was reused and not allocated again.
    EXPECT_EQ(m.state().kv.k, k);
    EXPECT_EQ(m.state().kv.n_ctx, grown);
}

}  // namespace
