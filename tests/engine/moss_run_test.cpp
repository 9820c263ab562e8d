// MOSS runs through the C interface on scripted decoders: a tagged transcript
// with speakers and times, a decoder that never ends, the abort hook asked at
// every step, the context limit, chunked prefill and the refused task.
#include "arch/moss/encoder.h"
#include "log_lines.h"
#include "moss_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::moss::clip;
using orvel::test::moss::Loaded;
using orvel::test::moss::Prompted;
using orvel::test::moss::prompt_end;
using orvel::test::moss::scripted;

// Each test puts a token script on a model spec, loads the model from it, runs transcribe_run over
// generated audio and reads the outcome through the session getters. The script must be complete
// before the model is built, and the log catcher must exist before the run whose lines it checks.
// Some tests run one session several times, so the later runs also show that a new result replaces
// the former one.
std::vector<int32_t> tagged(const LmVocab & v) {
    std::vector<int32_t> ids;
    for (const char * piece : {"[0.00]", "[S1]", " hello", " [2.50]", "[S2]", " hi", " [4.00]"}) ids.push_back(v.id(piece));
    return ids;
}

// The init call comes first because it fills the struct with defaults, which would overwrite
// settings made earlier.
transcribe_run_params diarized() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = TRANSCRIBE_TOGGLE_ON;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    return p;
}

TEST(MossRun, TaggedTranscriptWithSpeakersAndTimes) {
    MossSpec spec = scripted();
    spec.decoder.chain(prompt_end(spec), tagged(spec.vocab), spec.vocab.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip(80000);
    const transcribe_run_params p = diarized();
    LogLines log;
    ASSERT_EQ(transcribe_run(s, pcm.data(), 80000, &p), TRANSCRIBE_OK) << log.all();
    // The raw text is the seven pieces joined as they are, while the full text drops marks and
    // tags and joins the trimmed turns with one space.
    EXPECT_STREQ(transcribe_full_text(s), "hello hi");
    EXPECT_STREQ(transcribe_raw_text(s), "[0.00][S1] hello [2.50][S2] hi [4.00]");
    EXPECT_EQ(transcribe_returned_timestamp_kind(s), TRANSCRIBE_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(transcribe_n_segments(s), 2);
    const struct {
        const char * text;
        int64_t t0, t1;
        int32_t speaker;
    } want[] = {{"hello", 0, 2500, 1}, {"hi", 2500, 4000, 2}};
    for (int i = 0; i < 2; ++i) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, want[i].text);
        EXPECT_EQ(seg.t0_ms, want[i].t0);
        EXPECT_EQ(seg.t1_ms, want[i].t1);
        EXPECT_EQ(seg.speaker_id, want[i].speaker);
    }
    EXPECT_EQ(transcribe_n_speaker_segments(s), 2);
    EXPECT_EQ(m.state().audio_embeddings.size(), 63u * m.get().hparams.dec_hidden);  // 5 s: 6 x 10 + 3 tokens

    // The same run with the default diarize keeps no speakers.
    ASSERT_EQ(transcribe_run(s, pcm.data(), 80000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_n_speaker_segments(s), 0);
    EXPECT_STREQ(transcribe_full_text(s), "hello hi");

    transcribe_run_params translate = diarized();
    translate.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(transcribe_run(s, pcm.data(), 80000, &translate), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

TEST(MossRun, NeverEndingDecoderAndAbort) {
    // Ids 33 to 126 are 94 entries and the six words make 100, so 256 tokens are two rounds of the
    // cycle and 56 entries more.
    std::vector<int32_t> hundred;
    for (int32_t b = 33; b <= 126; ++b) hundred.push_back(b);
    for (const char * w : {"user", "assistant", "Transcribe", " with", " speakers", "hello"})
        hundred.push_back(moss_vocab().id(w));
    MossSpec spec = scripted();
    spec.decoder.cycle(prompt_end(spec), hundred);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip(24000);
    LogLines log;
    // Truncation is reported as an error code, yet the text decoded so far stays readable in the
    // session.
    ASSERT_EQ(transcribe_run(s, pcm.data(), 24000, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has("moss run: output truncated at 256 tokens")) << log.all();
    EXPECT_TRUE(transcribe_was_truncated(s));
    ASSERT_EQ(transcribe_n_segments(s), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t1_ms, 1500);  // no turn: the whole text over the audio

    // Asked once before the run, then after every step: true at the third step.
    static int calls;
    calls = 0;
    // A lambda without captures can still reach the static counter. It answers true on the fourth
    // call alone, so a final count of 4 also shows that nothing asks again once the run has
    // stopped.
    m.state().abort_callback = [](void *) { return ++calls == 4; };
    EXPECT_EQ(transcribe_run(s, pcm.data(), 24000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(m.state().aborted);
    // The earlier run left text in this session; an aborted run must not show it.
    EXPECT_STREQ(transcribe_full_text(s), "");
}

TEST(MossRun, PromptBeyondTheContextIsRefusedAfterEncoding) {
    Prompted p(scripted());
    ASSERT_EQ(p.m.status, TRANSCRIBE_OK);
    // 3900 + 256 = 4156, which is 60 over the limit, though the prompt alone would fit.
    const int n = p.samples_for(3900);
    const std::vector<float> pcm = clip(n);
    LogLines log;
    EXPECT_EQ(transcribe_run(p.m.session.get(), pcm.data(), n, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has("moss run: input too long \u2014 3900 prompt + 256 generation exceed the 4096-token context."))
        << log.all();
}

TEST(MossRun, ChunkedPrefillGivesTheSameText) {
    MossSpec spec = scripted();
    spec.decoder.chain(prompt_end(spec), tagged(spec.vocab), spec.vocab.eos);
    Prompted p(spec);
    ASSERT_EQ(p.m.status, TRANSCRIBE_OK);
    const int n = p.samples_for(150);
    const std::vector<float> pcm = clip(n);
    const transcribe_run_params params = diarized();
    ASSERT_EQ(transcribe_run(p.m.session.get(), pcm.data(), n, &params), TRANSCRIBE_OK);
    // Copied into a string because the next run on this session replaces the text behind the
    // pointer.
    const std::string whole = transcribe_raw_text(p.m.session.get());
    EXPECT_EQ(whole, "[0.00][S1] hello [2.50][S2] hi [4.00]");
    // Set after the first run, so that only the second one is cut by it: 150 tokens go in as 64 +
    // 64 + 22.
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "64");
    LogLines log;
    ASSERT_EQ(transcribe_run(p.m.session.get(), pcm.data(), n, &params), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("moss prefill: 150 tokens in 3 chunks of 64")) << log.all();
    EXPECT_EQ(transcribe_raw_text(p.m.session.get()), whole);
}

}  // namespace
