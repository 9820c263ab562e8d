// Canary-Qwen batch runs through the operations table beyond the shared
// contract of audio_lm_family_test: the multi-stream cache kept for the same
// stream count, one budget for utterances of different lengths, and the
// batched prefill against each utterance's own.
#include "batch_kit.h"
#include "canary_qwen_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::canary_qwen::clip;
using orvel::test::canary_qwen::Loaded;

CanaryQwenSpec hello() {
    CanaryQwenSpec spec = canary_qwen_scripted();
    spec.decoder.chain(spec.vocab.id("\n"), spec.vocab.encode("Hello world."), spec.vocab.eos);
    return spec;
}

TEST(CanaryQwenBatch, CacheKeptForTheSameStreamCount) {
    Loaded m(hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> one = clip(16000);
    ASSERT_EQ(run_batch(m, {one, one, one}), TRANSCRIBE_OK);
    const ggml_tensor * k = m.state().kv_batched.k;
    ASSERT_EQ(run_batch(m, {one, clip(24000), one}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv_batched.k, k);
    ASSERT_EQ(run_batch(m, {one, one, one, one}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().batched_streams, 4);
    EXPECT_EQ(m.state().results[3].full_text, "Hello world.");
}

TEST(CanaryQwenBatch, FiveAndTwentySecondsShareOneBudget) {
    Loaded m(hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip(16000 * 5), clip(16000 * 20)}, "5 and 20 s");
    // 240 tokens for 20 s, raised to 256: one window of 1024 rows.
    EXPECT_EQ(m.state().batched_ctx, 1024);
    EXPECT_EQ(m.state().results[0].segments.back().t1_ms, 5000);
    EXPECT_EQ(m.state().results[1].segments.back().t1_ms, 20000);
}

TEST(CanaryQwenBatch, PrefillLogitsEqualSinglePrefills) {
    Loaded m(CanaryQwenSpec{}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    namespace cq = transcribe::canary_qwen;
    expect_batched_prefill_logits_equal_single(
        m, [](const cq::CanaryQwenHParams & hp) { return cq::decoder_shape(hp); },
        [](const cq::CanaryQwenHParams & hp) { return cq::decoder_params(hp); }, {30, 250, 90}, {12, 230, 70},
        "canary_qwen");
}

}  // namespace
