// MOSS batch runs through the operations table: the sets equal separate runs
// (scripted speaker-tagged texts, and the tokens of random weights), carry no
// durations, and a prompt longer than the prefill chunk sends the batch
// through the single run.
#include "batch_kit.h"
#include "moss_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::moss::clip;
using orvel::test::moss::Loaded;
using orvel::test::moss::prompt_end;
using orvel::test::moss::scripted;

MossSpec tagged() {
    MossSpec spec = scripted();
    std::vector<int32_t> ids;
    for (const char * piece : {"[0.00]", "[S1]", " hello", " [2.50]", "[S2]", " hi", " [4.00]"})
        ids.push_back(spec.vocab.id(piece));
    spec.decoder.chain(prompt_end(spec), ids, spec.vocab.eos);
    return spec;
}

TEST(MossBatch, SetsEqualSeparateRuns) {
    {
        Loaded m(tagged());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), {}, clip(48000), clip(32000)}, "scripted");
        EXPECT_EQ(m.state().results[0].full_text, "hello hi");
        EXPECT_EQ(m.state().batched_streams, 4);
        for (const auto & set : m.state().results) EXPECT_EQ(set.mel_us + set.encode_us + set.decode_us, 0);
    }
    {
        MossSpec spec;
        spec.n_samples = 12800;
        Loaded m(spec, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), clip(40000), clip(8000)}, "random");
        EXPECT_EQ(m.state().batched_streams, 3);
    }
}

TEST(MossBatch, PromptLongerThanThePrefillChunkRunsSerially) {
    Loaded m(tagged());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "32");
    LogLines log;
    expect_sets_equal_single_runs(m, {clip(16000), clip(48000)}, "chunked");
    EXPECT_EQ(m.state().kv_batched.k, nullptr);
    EXPECT_EQ(m.state().results[1].full_text, "hello hi");
}

// Four utterances whose front ends run on worker threads of one model.
TEST(MossBatch, FourUtterancesOnThreads) {
    Loaded m(tagged());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip(16000), clip(24000), clip(8000), clip(32000)}, "four");
}

}  // namespace
