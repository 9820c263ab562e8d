// Granite Speech batch runs through the operations table: the sets equal
// separate runs (scripted texts, and the tokens of random weights with the
// family's multipliers), per-utterance failures stay in their sets, stop
// reasons, the serial rules, failures after the encode stage, and the
// multi-stream cache.
#include "batch_kit.h"
#include "granite_speech_fixture.h"
#include "log_lines.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_speech::Loaded;
using orvel::test::granite_speech::prompt_end;
using orvel::test::granite_speech::scripted;
using orvel::test::granite_speech::Spec;

std::vector<float> clip(int n) { return granite_speech::pattern(static_cast<size_t>(n), 0.07); }

Spec hello_world() {
    Spec spec = scripted();
    spec.decoder.chain(prompt_end(spec), {spec.tokens.id("hello"), spec.tokens.id(" world")}, spec.tokens.eos);
    return spec;
}

TEST(GraniteSpeechBatch, SetsEqualSeparateRuns) {
    {
        Loaded m(hello_world());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        // Different lengths (prompts of 25, 50 and 75 audio tokens) and a NULL.
        expect_sets_equal_single_runs(m, {clip(16000), {}, clip(48000), clip(32000)}, "scripted");
        EXPECT_EQ(m.state().results[0].full_text, "hello world");
        EXPECT_EQ(m.state().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(m.state().batched_streams, 4);
        expect_even_shares(m.state().results);
    }
    {
        // Random weights in F32 scaled as Granite scales them: each stream's
        // tokens follow its own prompt from its own last position, as a
        // separate run's.
        Spec spec;
        spec.embedding_multiplier = 4.0f;
        spec.residual_multiplier = 0.5f;
        spec.logits_scaling = 0.25f;
        spec.attention_multiplier = 0.3f;
        Loaded m(spec, TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000), clip(40000), clip(8000)}, "random");
        EXPECT_EQ(m.state().batched_streams, 3);
        EXPECT_FALSE(m.state().results[0].raw_text.empty());
    }
}

// The run's parameters reach every set: word time tags read out per stream.
TEST(GraniteSpeechBatch, WordTimesInEachSet) {
    Spec spec = scripted();
    const auto id = [&](const char * piece) { return spec.tokens.id(piece); };
    spec.decoder.chain(prompt_end(spec), {id("hello"), id(" [T:45]"), id(" world"), id(" [T:82]")}, spec.tokens.eos);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    ASSERT_EQ(run_batch(m, {clip(16000), clip(24000)}, &p), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().batched_streams, 2);
    for (const auto & set : m.state().results) {
        EXPECT_EQ(set.full_text, "hello world");
        EXPECT_EQ(set.timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
        ASSERT_EQ(set.words.size(), 2u);
        EXPECT_EQ(set.segments.back().t1_ms, 820);
    }
}

TEST(GraniteSpeechBatch, StopReasonsGiveTheirStatuses) {
    // A cycle longer than the repetition guard's periods runs into the budget.
    std::vector<int32_t> hundred;
    for (int32_t b = 33; b <= 126; ++b) hundred.push_back(b);
    for (const char * w : {"system", "user", "assistant", "hello", " world", " Hi"})
        hundred.push_back(granite_speech::vocab().id(w));
    struct Case {
        const char * what;
        bool cycle;
        transcribe_status status;
    };
    for (const Case & c : {Case{"one token forever", false, TRANSCRIBE_ERR_OUTPUT_REPETITION},
                           Case{"a cycle of a hundred", true, TRANSCRIBE_ERR_OUTPUT_TRUNCATED}}) {
        Spec spec = scripted();
        if (c.cycle) spec.decoder.cycle(prompt_end(spec), hundred);
        else spec.decoder.chain(prompt_end(spec), {spec.tokens.id("hello")}, spec.tokens.id("hello"));
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        expect_sets_equal_single_runs(m, {clip(16000), clip(16000)}, c.what);
        EXPECT_EQ(m.state().batched_streams, 2) << c.what;
        for (const auto & set : m.state().results) EXPECT_EQ(set.status, c.status) << c.what;
        EXPECT_TRUE(m.state().truncated) << c.what;
    }
}

TEST(GraniteSpeechBatch, TooLongUtterancesFailInTheirSetsOnly) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // 40 ms an audio token: 30 s give 750, more than 700 positions take.
    m.state().n_ctx = 700;
    {
        LogLines log;
        ASSERT_EQ(run_batch(m, {clip(16000), clip(16000 * 30), clip(16000)}), TRANSCRIBE_OK);
        EXPECT_TRUE(log.has("granite run_batch: utterance 1 input too long \u2014 750 audio + ")) << log.all();
        const auto & sets = m.state().results;
        ASSERT_EQ(sets.size(), 3u);
        EXPECT_EQ(sets[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(sets[1].has_result);
        EXPECT_EQ(sets[0].full_text, "hello world");
        EXPECT_EQ(sets[2].full_text, "hello world");
    }
    const ggml_tensor * k = m.state().kv_batched.k;
    ASSERT_EQ(run_batch(m, {clip(16000 * 30), clip(16000 * 29)}), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 2u);
    for (const auto & set : m.state().results) EXPECT_EQ(set.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(m.state().kv_batched.k, k);  // nothing decoded, nothing made
}

TEST(GraniteSpeechBatch, AbortEndsTheCallWithoutSets) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    struct Counter {
        int calls = 0, after = 0;
    };
    // Three questions in the encode stage, then one per step.
    for (int after : {1, 3}) {
        Counter counter{0, after};
        m.state().abort_callback = [](void * user) {
            auto * c = static_cast<Counter *>(user);
            return ++c->calls > c->after;
        };
        m.state().abort_user_data = &counter;
        EXPECT_EQ(run_batch(m, {clip(16000), clip(24000), clip(8000)}), TRANSCRIBE_ERR_ABORTED) << after;
        EXPECT_TRUE(m.state().results.empty()) << after;
        EXPECT_EQ(m.state().batched_streams, after == 1 ? 0 : 3) << after;
    }
    m.state().abort_callback = nullptr;
}

TEST(GraniteSpeechBatch, SerialRules) {
    const std::vector<std::vector<float>> three = {clip(16000), clip(32000), clip(8000)};
    {
        Loaded m(hello_world());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {clip(16000)}, "one");
        EXPECT_EQ(m.state().batched_streams, 0);
        EXPECT_GT(m.state().results[0].encode_us, 0);
    }
    {
        const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        Loaded m(hello_world());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, three, "no flash");
        EXPECT_EQ(m.state().batched_streams, 0);
    }
    {
        // A term of 100 pieces fits the batch's budget but not beside 30 s of
        // audio (750 tokens, a prompt of 142, the 256 reserved for output):
        // each utterance then fits it to its own audio, the long one without.
        Spec spec = hello_world();
        spec.vocabulary = true;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        std::string term;
        for (int i = 0; i < 10; ++i) term += "abcdefghij";
        const char * terms[] = {term.c_str()};
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.vocabulary = terms;
        p.n_vocabulary = 1;
        m.state().n_ctx = 750 + 142 + 256;
        LogLines log;
        ASSERT_EQ(run_batch(m, {clip(16000), clip(16000 * 30)}, &p), TRANSCRIBE_OK) << log.all();
        EXPECT_EQ(m.state().batched_streams, 0);
        ASSERT_EQ(m.state().results.size(), 2u);
        for (const auto & set : m.state().results) EXPECT_EQ(set.full_text, "hello world") << log.all();
        EXPECT_TRUE(log.has("granite: dropped 1 of 1 vocabulary terms")) << log.all();
        ASSERT_EQ(run_batch(m, {clip(16000), clip(16000)}, &p), TRANSCRIBE_OK) << log.all();
        EXPECT_EQ(m.state().batched_streams, 2);
    }
}

TEST(GraniteSpeechBatch, CacheReusedForTheSameShape) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ASSERT_EQ(run_batch(m, {clip(16000), clip(16000)}), TRANSCRIBE_OK);
    const ggml_tensor * k = m.state().kv_batched.k;
    EXPECT_EQ(m.state().batched_ctx, 1024);
    ASSERT_EQ(run_batch(m, {clip(24000), clip(8000)}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv_batched.k, k);
    ASSERT_EQ(run_batch(m, {clip(16000), clip(16000), clip(16000)}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().batched_streams, 3);
    EXPECT_EQ(m.state().results[2].full_text, "hello world");
}

}  // namespace
