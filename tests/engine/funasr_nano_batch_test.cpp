// FunASR-Nano batch runs through the operations table: the sets equal
// separate runs (scripted texts, and the tokens of random weights), and an
// utterance shorter than a frame fails in its set only.
#include "batch_kit.h"
#include "funasr_nano_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::funasr_nano::clip;
using orvel::test::funasr_nano::Loaded;

FunAsrNanoSpec hello() {
    FunAsrNanoSpec spec = funasr_nano_scripted();
    spec.decoder.chain(spec.vocab.id("\n"), spec.vocab.encode("Hello world"), spec.vocab.eos);
    return spec;
}

TEST(FunAsrNanoBatch, SetsEqualSeparateRuns) {
    {
        Loaded m(hello());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), {}, clip(48000), clip(8000)}, "scripted");
        EXPECT_EQ(m.state().results[0].full_text, "Hello world");
        EXPECT_EQ(m.state().batched_streams, 4);
    }
    {
        Loaded m(FunAsrNanoSpec{}, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), clip(40000), clip(8000)}, "random");
        EXPECT_EQ(m.state().batched_streams, 3);
    }
}

TEST(FunAsrNanoBatch, UtteranceShorterThanAFrameFailsAlone) {
    Loaded m(hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ASSERT_EQ(run_batch(m, {clip(16000), clip(100), clip(16000)}), TRANSCRIBE_OK);
    const auto & r = m.state().results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].has_result);
    for (const size_t i : {size_t{0}, size_t{2}}) EXPECT_EQ(r[i].full_text, "Hello world") << i;
}

// Four utterances whose front ends run on worker threads of one model.
TEST(FunAsrNanoBatch, FourUtterancesOnThreads) {
    Loaded m(hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip(16000), clip(24000), clip(8000), clip(32000)}, "four");
}

}  // namespace
