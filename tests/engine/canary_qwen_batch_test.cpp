// Canary-Qwen batch runs through the operations table: the sets equal
// separate runs (scripted texts, and the tokens of random weights), a NULL
// pointer fails in its set only, and the multi-stream cache is kept for the
// same stream count.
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

TEST(CanaryQwenBatch, SetsEqualSeparateRuns) {
    {
        Loaded m(hello());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), {}, clip(48000), clip(8000)}, "scripted");
        EXPECT_EQ(m.state().results[0].full_text, "Hello world.");
    }
    {
        Loaded m(CanaryQwenSpec{}, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), clip(40000), clip(8000)}, "random");
        EXPECT_EQ(m.state().batched_streams, 3);
    }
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

// Four utterances whose front ends run on worker threads of one model.
TEST(CanaryQwenBatch, FourUtterancesOnThreads) {
    Loaded m(hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip(16000), clip(24000), clip(8000), clip(32000)}, "four");
}

}  // namespace
