// Voxtral batch runs through the operations table: the sets equal separate
// runs (scripted texts, and the tokens of random weights), per-utterance
// failures stay in their sets, the batch sizes of 30-second chunks, the
// serial rules, failures after the encode stage, and the multi-stream cache.
#include "batch_kit.h"
#include "log_lines.h"
#include "support/scoped_env.h"
#include "voxtral_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral::clip;
using orvel::test::voxtral::Loaded;
using orvel::test::voxtral::run_params;
using orvel::test::voxtral::scripted;

constexpr int kSecond = 16000;  // one chunk of the test files: 25 audio tokens

VoxtralSpec hello_world() {
    VoxtralSpec spec = scripted();
    spec.decoder.chain(spec.vocab.id("[TRANSCRIBE]"), spec.vocab.encode(" hello world"), spec.vocab.eos);
    return spec;
}

// The real chunk geometry on tiny layers: 30 s chunks of 3000 frames, four
// frames a token, 375 audio tokens a chunk.
VoxtralSpec thirty_second_chunks(VoxtralSpec spec) {
    spec.chunk_samples = 30 * kSecond;
    spec.chunk_frames = 3000;
    spec.source_positions = 1500;
    spec.downsample = 4;
    return spec;
}

TEST(VoxtralBatch, SetsEqualSeparateRuns) {
    {
        Loaded m(hello_world());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        // One, three and two chunks, and a NULL pointer.
        expect_sets_equal_single_runs(m, {clip(kSecond), {}, clip(3 * kSecond), clip(2 * kSecond - 100)}, "scripted");
        const auto & sets = m.state().results;
        EXPECT_EQ(sets[0].full_text, "hello world");
        EXPECT_EQ(sets[0].raw_text, " hello world");
        EXPECT_EQ(sets[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(m.state().batched_streams, 4);
        expect_even_shares(sets);
    }
    {
        // A random decoder in F32, translation's instruction prompt included.
        // The batched encoder graph rounds its sums apart from one chunk's
        // (by 1e-6), which a random decoder soon amplifies: zero encoder
        // matrices give both paths the same audio rows.
        VoxtralSpec spec;
        spec.scale = 0.0f;
        Loaded m(spec, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(kSecond), clip(3 * kSecond), clip(kSecond / 2)}, "random");
        EXPECT_EQ(m.state().batched_streams, 3);
        transcribe_run_params p = run_params();
        p.task = TRANSCRIBE_TASK_TRANSLATE;
        p.target_language = "pt";
        // The session's own strings: random pieces include a NUL byte.
        std::vector<std::string> raw;
        std::vector<transcribe_status> status;
        for (int n : {kSecond, 2 * kSecond}) {
            const std::vector<float> pcm = clip(n);
            status.push_back(transcribe_run(m.session.get(), pcm.data(), n, &p));
            raw.push_back(m.state().raw_text);
        }
        ASSERT_EQ(run_batch(m, {clip(kSecond), clip(2 * kSecond)}, &p), TRANSCRIBE_OK);
        EXPECT_EQ(m.state().batched_streams, 2);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(m.state().results[i].raw_text, raw[i]) << i;
            EXPECT_EQ(m.state().results[i].status, status[i]) << i;
        }
    }
}

TEST(VoxtralBatch, ThirtySecondChunks) {
    Loaded m(thirty_second_chunks(hello_world()));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // 375 and 750 audio tokens, prompts of 380 and 755: U = 750 and 755 + 750
    // positions round to 2048 per stream.
    expect_sets_equal_single_runs(m, {clip(10 * kSecond), clip(40 * kSecond)}, "10 s and 40 s");
    EXPECT_EQ(m.state().batched_ctx, 2048);
    EXPECT_EQ(m.state().results[0].full_text, "hello world");
    // Six chunks are 2250 audio tokens, more than one prefill chunk takes.
    LogLines log;
    ASSERT_EQ(run_batch(m, {clip(10 * kSecond), clip(151 * kSecond)}), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("voxtral run_batch: utterance 1 needs >= 2250 prompt tokens (> 2048)")) << log.all();
    ASSERT_EQ(m.state().results.size(), 2u);
    EXPECT_EQ(m.state().results[1].full_text, "hello world");
    EXPECT_EQ(m.state().batched_ctx, 2048);
}

TEST(VoxtralBatch, TooLongUtterancesFailInTheirSetsOnly) {
    // 600 positions take 152 audio tokens beside the prompt and the reserve.
    Loaded m(hello_world(), TRANSCRIBE_PRECISION_DEFAULT, 600);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    {
        LogLines log;
        ASSERT_EQ(run_batch(m, {clip(kSecond), clip(7 * kSecond), clip(kSecond)}), TRANSCRIBE_OK);
        EXPECT_TRUE(log.has("voxtral run_batch: utterance 1 input too long \u2014 175 audio tokens + 5 prompt")) << log.all();
        const auto & sets = m.state().results;
        ASSERT_EQ(sets.size(), 3u);
        EXPECT_EQ(sets[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(sets[1].has_result);
        EXPECT_EQ(sets[0].full_text, "hello world");
        EXPECT_EQ(sets[2].full_text, "hello world");
    }
    ASSERT_EQ(run_batch(m, {clip(7 * kSecond), clip(8 * kSecond)}), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 2u);
    for (const auto & set : m.state().results) EXPECT_EQ(set.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    ASSERT_EQ(run_batch(m, {{}, {}}), TRANSCRIBE_OK);
    for (const auto & set : m.state().results) EXPECT_EQ(set.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(VoxtralBatch, AbortInTheStepsEndsTheCallWithoutSets) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    m.state().abort_callback = [](void *) { return true; };
    EXPECT_EQ(run_batch(m, {clip(kSecond), clip(2 * kSecond)}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(m.state().results.empty());
    EXPECT_EQ(m.state().batched_streams, 2);  // it got as far as the steps
    m.state().abort_callback = nullptr;
}

TEST(VoxtralBatch, SerialRules) {
    const std::vector<std::vector<float>> two = {clip(kSecond), clip(2 * kSecond)};
    {
        Loaded m(hello_world());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(kSecond)}, "one");
        EXPECT_GT(m.state().results[0].encode_us, 0);
        transcribe_run_params p = run_params();
        p.task = TRANSCRIBE_TASK_INSTRUCT;
        p.prompt = "What is said?";
        ASSERT_EQ(run_batch(m, two, &p), TRANSCRIBE_OK);
        ASSERT_EQ(m.state().results.size(), 2u);
        EXPECT_EQ(m.state().batched_streams, 0);
    }
    {
        const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        Loaded m(hello_world());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, two, "no flash");
        EXPECT_EQ(m.state().batched_streams, 0);
    }
}

TEST(VoxtralBatch, CacheReusedForTheSameShape) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ASSERT_EQ(run_batch(m, {clip(kSecond), clip(kSecond)}), TRANSCRIBE_OK);
    const ggml_tensor * k = m.state().kv_batched.k;
    EXPECT_EQ(m.state().batched_ctx, 1024);
    ASSERT_EQ(run_batch(m, {clip(2 * kSecond), clip(kSecond)}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv_batched.k, k);
    ASSERT_EQ(run_batch(m, {clip(kSecond), clip(kSecond), clip(kSecond)}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().batched_streams, 3);
    EXPECT_EQ(m.state().results[2].full_text, "hello world");
}

}  // namespace
