// Voxtral Realtime batch runs through the operations table: the sets equal
// separate runs (scripted texts, and the tokens of random weights), clips too
// short or too long fail in their sets only, the serial rules, the refused
// calls, the multi-stream cache, and an abort after the encoder.
#include "batch_kit.h"
#include "log_lines.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"
#include "voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral_realtime::clip_for_tokens;
using orvel::test::voxtral_realtime::Loaded;

// Every token after the prompt is "a": a clip of n audio tokens reads n - 62 of them.
VoxtralRealtimeSpec letters() {
    VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
    spec.decoder.cycle(spec.pad(), {spec.vocab.id("a")});
    return spec;
}

TEST(VoxtralRealtimeBatch, SetsEqualSeparateRuns) {
    {
        Loaded m(letters());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip_for_tokens(90), {}, clip_for_tokens(70), clip_for_tokens(100)},
                                      "scripted");
        EXPECT_EQ(m.state().results[0].full_text, std::string(28, 'a'));
        EXPECT_EQ(m.state().results[3].full_text, std::string(38, 'a'));
        EXPECT_EQ(m.state().batched_streams, 4);
        // One decode for all: a prefill and a step per position of the longest clip.
        EXPECT_EQ(m.state().graphs_computed, 1 + 100 - 63);
        // The decoded clips share the batch's times evenly; the NULL one has none.
        expect_even_shares(m.state().results);
    }
    {
        // The prompt's own choice is the end token: it alone is the raw text.
        Loaded m(voxtral_realtime_scripted());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip_for_tokens(80), clip_for_tokens(90)}, "ends at once");
        EXPECT_EQ(m.state().results[1].raw_text, "</s>");
        EXPECT_EQ(m.state().graphs_computed, 1);
    }
    {
        // Random weights in F32: each stream's tokens follow its own audio
        // and time conditioning as a separate run's do.
        Loaded m(VoxtralRealtimeSpec{}, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip_for_tokens(95), clip_for_tokens(80), clip_for_tokens(120)}, "random");
        EXPECT_FALSE(m.state().results[2].raw_text.empty());
        EXPECT_EQ(m.state().batched_streams, 3);
    }
}

void expect_statuses(const Loaded & m, transcribe_status status, size_t n) {
    ASSERT_EQ(m.state().results.size(), n);
    for (const auto & set : m.state().results) {
        EXPECT_EQ(set.status, status);
        EXPECT_FALSE(set.has_result);
    }
}

TEST(VoxtralRealtimeBatch, LongClipsFailInTheirSetsOnly) {
    VoxtralRealtimeSpec capped = letters();
    capped.dec_max_positions = 100;
    Loaded m(capped);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    LogLines log;
    ASSERT_EQ(run_batch(m, {clip_for_tokens(80), clip_for_tokens(100), {}, clip_for_tokens(99)}), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("voxtral_realtime run_batch: utterance 1 input too long \u2014 100 audio tokens exceed the "
                        "model's 100-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                        "transcribe_capabilities.max_audio_ms."))
        << log.all();
    const auto & r = m.state().results;
    ASSERT_EQ(r.size(), 4u);
    const struct {
        transcribe_status status;
        size_t letters;
    } want[] = {{TRANSCRIBE_OK, 18},
                {TRANSCRIBE_ERR_AUDIO_TOO_LONG, 0},
                {TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
                {TRANSCRIBE_OK, 37}};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].status, want[i].status) << i;
        EXPECT_EQ(r[i].has_result, want[i].status == TRANSCRIBE_OK) << i;
        EXPECT_EQ(r[i].full_text, std::string(want[i].letters, 'a')) << i;
    }
    ASSERT_EQ(run_batch(m, {clip_for_tokens(100), clip_for_tokens(120)}), TRANSCRIBE_OK);
    expect_statuses(m, TRANSCRIBE_ERR_AUDIO_TOO_LONG, 2);
}

TEST(VoxtralRealtimeBatch, ClipsShorterThanThePromptStayAtOne) {
    VoxtralRealtimeSpec spec = letters();
    spec.audio_length_per_tok = 4;  // half a token of padding per token the encoder makes
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // 53 tokens of 640 samples give the prompt's 63 audio tokens, 56 give 64.
    const std::vector<float> at_prompt(53 * 640, 0.1f), past(56 * 640, 0.1f);
    expect_sets_equal_single_runs(m, {at_prompt, past, std::vector<float>(3 * 640, 0.1f)}, "mixed");
    EXPECT_EQ(m.state().results[1].full_text, "aa");
    ASSERT_EQ(run_batch(m, {at_prompt, std::vector<float>(100, 0.1f)}), TRANSCRIBE_OK);
    expect_statuses(m, TRANSCRIBE_ERR_INVALID_ARGUMENT, 2);
    EXPECT_EQ(m.state().batched_streams, 3);  // the mixed batch's
}

void serial_sets_equal_separate_runs(Loaded & m, const char * what) {
    expect_sets_equal_single_runs(m, {clip_for_tokens(90), clip_for_tokens(70)}, what);
    for (const auto & set : m.state().results) EXPECT_GT(set.mel_us + set.encode_us + set.decode_us, 0) << what;
    EXPECT_EQ(m.state().kv_batched.k, nullptr) << what;
}

TEST(VoxtralRealtimeBatch, SerialRules) {
    {
        Loaded m(letters());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip_for_tokens(90)}, "one clip");
        EXPECT_EQ(m.state().kv_batched.k, nullptr);
    }
    {
        const ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        Loaded m(letters());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        ASSERT_FALSE(m.state().flash_decoder);
        serial_sets_equal_separate_runs(m, "no flash");
    }
}

void dumping_runs_serially() {
    TempDir dir;
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    Loaded m(letters());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    serial_sets_equal_separate_runs(m, "dumping");
}

TEST(VoxtralRealtimeBatch, DumpingRunsSerially) { in_fresh_process(dumping_runs_serially); }

TEST(VoxtralRealtimeBatch, RefusedCalls) {
    Loaded m(letters());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip_for_tokens(80);
    const float * clips[] = {pcm.data(), pcm.data()};
    const int counts[] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    const auto & ops = *m.get().ops;
    transcribe_session * s = m.session.get();
    const struct {
        transcribe_session * session;
        const float * const * samples;
        const int * counts;
        int n;
        transcribe_status status;
    } cases[] = {{nullptr, clips, counts, 2, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                 {s, nullptr, counts, 2, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                 {s, clips, nullptr, 2, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                 {s, clips, counts, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                 {s, clips, counts, 0, TRANSCRIBE_OK}};
    for (const auto & c : cases) {
        EXPECT_EQ(ops.run_batch(c.session, c.samples, c.counts, c.n, nullptr), c.status) << c.n;
        EXPECT_TRUE(m.state().results.empty());
    }

    // An open stream relies on its own time conditioning: no batch until it ends.
    ASSERT_EQ(ops.stream_begin(s, nullptr, nullptr), TRANSCRIBE_OK);
    LogLines log;
    EXPECT_EQ(ops.run_batch(s, clips, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("voxtral_realtime run_batch: a stream is open on this session")) << log.all();
    EXPECT_TRUE(m.state().results.empty());
    ops.stream_reset(s);
    ASSERT_EQ(ops.run_batch(s, clips, counts, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 2u);
    EXPECT_EQ(m.state().results[1].full_text, std::string(18, 'a'));
}

TEST(VoxtralRealtimeBatch, CacheKeptForTheSameStreamsAndSize) {
    Loaded m(letters());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> short_clip = clip_for_tokens(80);
    ASSERT_EQ(run_batch(m, {short_clip, short_clip, short_clip}), TRANSCRIBE_OK);
    const ggml_tensor * k = m.state().kv_batched.k;
    EXPECT_EQ(m.state().batched_ctx, 1024);
    ASSERT_EQ(run_batch(m, {short_clip, clip_for_tokens(120), short_clip}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv_batched.k, k);
    EXPECT_EQ(m.state().results[1].full_text, std::string(58, 'a'));
    ASSERT_EQ(run_batch(m, {short_clip, short_clip}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().batched_streams, 2);
    EXPECT_EQ(m.state().results[1].full_text, std::string(18, 'a'));
    // 1024 positions hold no more than 1023 audio tokens.
    ASSERT_EQ(run_batch(m, {short_clip, clip_for_tokens(1030)}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().batched_ctx, 2048);
    EXPECT_EQ(m.state().results[0].full_text, std::string(18, 'a'));
    EXPECT_EQ(m.state().results[1].full_text, std::string(968, 'a'));
}

bool always(void *) { return true; }

// A batch that fails after the encoder leaves no sets.
TEST(VoxtralRealtimeBatch, AbortLeavesNoSets) {
    Loaded m(letters());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    m.state().abort_callback = always;
    EXPECT_EQ(run_batch(m, {clip_for_tokens(80), clip_for_tokens(90)}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(m.state().results.empty());
    EXPECT_TRUE(m.state().aborted);
}

// Four clips whose front ends run on worker threads of one model.
TEST(VoxtralRealtimeBatch, FourClipsOnThreads) {
    Loaded m(VoxtralRealtimeSpec{}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip_for_tokens(85), clip_for_tokens(100), clip_for_tokens(75), clip_for_tokens(90)},
                                  "four");
}

}  // namespace
