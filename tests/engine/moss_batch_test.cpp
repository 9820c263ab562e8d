// MOSS batch runs through the operations table beyond the shared contract of
// audio_lm_family_test: the sets share one hotword suffix, prompts beyond the
// context fail in their sets, and a prompt longer than the prefill chunk or
// terms that do not fit beside an utterance send the batch through the
// single run.
#include "batch_kit.h"
#include "moss_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::moss::clip;
using orvel::test::moss::Loaded;
using orvel::test::moss::Prompted;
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

TEST(MossBatch, PromptLongerThanThePrefillChunkRunsSerially) {
    Loaded m(tagged());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "32");
    LogLines log;
    expect_sets_equal_single_runs(m, {clip(16000), clip(48000)}, "chunked");
    EXPECT_EQ(m.state().kv_batched.k, nullptr);
    EXPECT_EQ(m.state().results[1].full_text, "hello hi");
}

transcribe_run_params hotwords() {
    static const char * terms[] = {"Kubernetes", "gRPC"};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    return p;
}

TEST(MossBatch, HotwordsShareOneSuffix) {
    const transcribe_run_params p = hotwords();
    {
        // Random weights: each stream's tokens follow the suffix its own run builds.
        MossSpec spec;
        spec.n_samples = 12800;
        Loaded m(spec, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), clip(40000), clip(8000)}, "hotwords", &p);
        EXPECT_EQ(m.state().batched_streams, 3);
    }
    {
        // 600 positions: the terms fit beside no audio, not beside a prompt of
        // 340 tokens, which fits them in its own run.
        Prompted pr(tagged());
        ASSERT_EQ(pr.m.status, TRANSCRIBE_OK);
        pr.m.state().n_ctx = 600;
        expect_sets_equal_single_runs(pr.m, {clip(16000), clip(pr.samples_for(340))}, "long", &p);
        EXPECT_EQ(pr.m.state().kv_batched.k, nullptr);
        EXPECT_EQ(pr.m.state().results[0].full_text, "hello hi");
    }
}

TEST(MossBatch, PromptsBeyondTheContextFailInTheirSets) {
    // 1000 positions leave 744 for a prompt.
    Prompted pr(tagged());
    ASSERT_EQ(pr.m.status, TRANSCRIBE_OK);
    pr.m.state().n_ctx = 1000;
    const std::vector<float> beyond = clip(pr.samples_for(760)), further = clip(pr.samples_for(800));
    ASSERT_EQ(run_batch(pr.m, {beyond, further}), TRANSCRIBE_OK);
    ASSERT_EQ(pr.m.state().results.size(), 2u);
    for (const auto & set : pr.m.state().results) {
        EXPECT_EQ(set.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(set.has_result);
    }
    ASSERT_EQ(run_batch(pr.m, {clip(16000), further, clip(16000)}), TRANSCRIBE_OK);
    const auto & r = pr.m.state().results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    for (const size_t i : {size_t{0}, size_t{2}}) EXPECT_EQ(r[i].full_text, "hello hi") << i;
}

TEST(MossBatch, PrefillLogitsEqualSinglePrefills) {
    MossSpec spec;
    spec.n_samples = 12800;
    Loaded m(spec, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    namespace ms = transcribe::moss;
    expect_batched_prefill_logits_equal_single(
        m, [](const ms::MossHParams & hp) { return ms::decoder_shape(hp); },
        [](const ms::MossHParams & hp) { return ms::decoder_params(hp); }, {40, 300, 120}, {20, 280, 90}, "moss");
}

}  // namespace
