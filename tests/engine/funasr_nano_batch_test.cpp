// FunASR-Nano batch runs through the operations table: the sets equal
// separate runs (scripted texts, and the tokens of random weights), an
// utterance shorter than a frame fails in its set only, the serial rules and
// the stops, hotwords that do not fit beside an utterance, and the batched
// prefill against each utterance's own.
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
        expect_even_shares(m.state().results);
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

TEST(FunAsrNanoBatch, SerialPathsAndStops) {
    expect_serial_paths<Loaded>(hello(), {clip(16000), {}, clip(24000)});
    const FunAsrNanoSpec stops = funasr_nano_scripted();
    expect_stops<Loaded>(stops, stops.vocab.id("\n"), stops.vocab.id("Hello"), {clip(16000), clip(24000)});
}

TEST(FunAsrNanoBatch, TooLongUtterancesFailInTheirSetsOnly) {
    // 400 positions: a minute (180 audio tokens) leaves no 256 tokens of output.
    Loaded m(hello(), TRANSCRIBE_PRECISION_DEFAULT, 400);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_too_long_in_sets(m, clip(16000), clip(16000 * 60), "Hello world", "funasr_nano");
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

// Four utterances whose front ends run on worker threads of one model.
TEST(FunAsrNanoBatch, FourUtterancesOnThreads) {
    Loaded m(hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, {clip(16000), clip(24000), clip(8000), clip(32000)}, "four");
}

}  // namespace
