// FunASR-Nano batch runs through the operations table beyond the shared
// contract of audio_lm_family_test: an utterance shorter than a frame fails
// in its set only, hotwords that do not fit beside an utterance, and the
// batched prefill against each utterance's own.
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

TEST(FunAsrNanoBatch, HotwordsThatDoNotFitBesideAnUtteranceRunSerially) {
    static const char * terms[] = {"Kubernetes"};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    // 700 positions leave 396 for the list (more than 93 tokens): room beside
    // one second (3 audio tokens), not beside two minutes (360).
    Loaded m(hello(), TRANSCRIBE_PRECISION_DEFAULT, 700);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip(16000), clip(16000 * 120)}, "long", &p);
    EXPECT_EQ(m.state().kv_batched.k, nullptr);
    EXPECT_EQ(m.state().results[0].full_text, "Hello world");
    // Beside short utterances only, the same terms are batched.
    expect_sets_equal_single_runs(m, {clip(16000), clip(8000)}, "short", &p);
    EXPECT_NE(m.state().kv_batched.k, nullptr);
}

TEST(FunAsrNanoBatch, PrefillLogitsEqualSinglePrefills) {
    Loaded m(FunAsrNanoSpec{}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    namespace fn = transcribe::funasr_nano;
    expect_batched_prefill_logits_equal_single(
        m, [](const fn::FunAsrNanoHParams & hp) { return fn::decoder_shape(hp); },
        [](const fn::FunAsrNanoHParams & hp) { return fn::decoder_params(hp); }, {30, 250, 90}, {12, 230, 70},
        "funasr_nano");
}

}  // namespace
