// Qwen3-ASR batch runs through the operations table beyond the shared
// contract of audio_lm_family_test: the serial rules and the language, the
// multi-stream cache, the batched builders' refusals, and the batched encoder
// and prefill against each utterance's own.
#include "arch/qwen3_asr/batch.h"
#include "arch/qwen3_asr/run.h"
#include "batch_kit.h"
#include "blocks/audio_lm/batch_decode.h"
#include "log_lines.h"
#include "qwen3_asr_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::qwen3_asr::clip;
using orvel::test::qwen3_asr::Loaded;
using orvel::test::qwen3_asr::run_params;
using orvel::test::qwen3_asr::scripted;
namespace q3 = transcribe::qwen3_asr;

// Runs batches of utterances through small synthetic models and checks them at three levels: the
// results of whole runs, the refusals and structure of the batched decoder graphs, and the numbers
// of the batched encoder and prefill. The scripted model makes the text of a run predictable, so
// the run tests can compare strings, while the numeric tests compare a batched pass with single
// passes of the same session. Flash flags, result sets and the multi-stream cache live in the
// session and carry over from one run to the next, so the order of runs inside a test matters.
Qwen3AsrSpec hello_world() {
    Qwen3AsrSpec spec = scripted();
    // The chain hangs on the newline because that is the last prompt token when no language is
    // given. Five tokens follow and then the end token; the language line up to "<asr_text>" is
    // stripped, which leaves "Hello world" as the full text.
    spec.decoder.chain(spec.vocab.id("\n"),
                       {spec.vocab.id("language"), spec.vocab.id(" English"), spec.vocab.id("<asr_text>"),
                        spec.vocab.id("Hello"), spec.vocab.id(" world")},
                       spec.vocab.eos);
    return spec;
}

TEST(Qwen3AsrBatch, SerialRulesAndLanguage) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> one = clip(16000);
    // One utterance, or the decoder's flash off: separate runs, no multi-stream cache.
    ASSERT_EQ(run_batch(m, {one}), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 1u);
    EXPECT_EQ(m.state().results[0].full_text, "Hello world");
    // The flag stays off for the runs below until it is set again, so these two utterances are
    // decoded one after the other.
    m.state().flash_decoder = false;
    ASSERT_EQ(run_batch(m, {one, one}), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 2u);
    EXPECT_EQ(m.state().results[1].full_text, "Hello world");
    // A null tensor after both runs shows that neither of them allocated the multi-stream cache.
    EXPECT_EQ(m.state().kv_batched.k, nullptr);

    // An unknown language: 10 in each set when serial, no sets when batched.
    transcribe_run_params p = run_params();
    p.language = "xx";
    // One utterance goes the serial way, where the call itself succeeds and the refusal is found
    // in the status of that utterance's result.
    ASSERT_EQ(run_batch(m, {one}, &p), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 1u);
    EXPECT_EQ(m.state().results[0].status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    // With flash on again, two utterances take the batched way. There the language fails the whole
    // call, and the result left by the run before is cleared too.
    m.state().flash_decoder = true;
    EXPECT_EQ(run_batch(m, {one, one}, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(m.state().results.empty());
}

TEST(Qwen3AsrBatch, CacheKeptForTheSameStreamsAndLength) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> one = clip(16000);
    ASSERT_EQ(run_batch(m, {one, one, one}), TRANSCRIBE_OK);
    // The tensor pointer is kept to tell reuse from a rebuild: the next run has the same three
    // streams, one of them longer, and must find this very tensor.
    const ggml_tensor * k = m.state().kv_batched.k;
    EXPECT_EQ(m.state().batched_ctx, 1024);
    // 24000 samples are 1.5 s, longer than anything in the first run but still within the window
    // of 1024 positions.
    ASSERT_EQ(run_batch(m, {one, clip(24000), one}), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().kv_batched.k, k);
    ASSERT_EQ(run_batch(m, {one, one}), TRANSCRIBE_OK);
    // Two streams do not borrow a cache made for three: the stream count is part of what must
    // match, so it drops to 2.
    EXPECT_EQ(m.state().batched_streams, 2);
    EXPECT_EQ(m.state().results[1].full_text, "Hello world");
    // One budget from the longest utterance (60 s: 748 tokens) sizes every
    // stream's window; the short one still ends at its end token.
    ASSERT_EQ(run_batch(m, {one, clip(16000 * 60)}), TRANSCRIBE_OK);
    // The long clip no longer fits 1024 positions, so the window of both streams becomes 2048,
    // including that of the one-second clip.
    EXPECT_EQ(m.state().batched_ctx, 2048);
    EXPECT_EQ(m.state().results[0].full_text, "Hello world");
    EXPECT_EQ(m.state().results[0].status, TRANSCRIBE_OK);
}

TEST(Qwen3AsrBatch, BuildersRefuseWhatDoesNotFit) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const auto & w = m.get().weights.decoder;
    const auto p = transcribe::qwen3_asr::decoder_params(m.get().hparams);
    const auto shape = transcribe::qwen3_asr::decoder_shape(m.get().hparams);
    // Four streams of 1024 positions are the yardstick for the cases below, each of which asks for
    // something this cache or the builders cannot give.
    ASSERT_TRUE(transcribe::audio_lm::ensure_kv_batched(m.state(), m.get().primary_backend, 4, 1024, shape));
    const auto & cache = m.state().kv_batched;
    // The last argument turns data allocation off, so the 16 MiB hold tensor and graph records
    // only. That is enough because the graphs here are built and not computed.
    ggml_context_ptr ctx(ggml_init({16u << 20, nullptr, true}));
    // The value n is the stream count asked for. The value n_kv serves twice, as the step's window
    // and as the prefill's longest prompt, and the two strings are the reasons each builder must
    // log.
    struct Case {
        int32_t n, n_kv;
        bool flash;
        const char * step, * prefill;
    };
    // The first three rows change one thing against the cache: 3 streams instead of 4, 2048
    // positions instead of 1024, flash off. Zero streams also differ from 4, yet the message is
    // the one for an invalid argument, which shows that this check comes before the comparison
    // with the cache.
    const Case cases[] = {
        {3, 1024, true, "qwen3_asr step(batched): kv_cache.n_batch=4 != 3", "qwen3_asr prefill(batched): kv_cache mismatch"},
        {4, 2048, true, "qwen3_asr step(batched): max_n_kv=2048 exceeds n_ctx=1024",
         "qwen3_asr prefill(batched): T_prompt_max=2048 > n_ctx=1024"},
        {4, 1024, false, "qwen3_asr step(batched): requires use_flash", "qwen3_asr prefill(batched): requires use_flash"},
        {0, 1024, true, "qwen3_asr step(batched): invalid arg (max_n_kv=1024, n_batch=0)",
         "qwen3_asr prefill(batched): invalid arg (T_prompt_max=1024, T_enc_max=1, n_batch=0)"},
    };
    for (const Case & c : cases) {
        // A new collector for each case keeps a message of an earlier case from satisfying a later
        // one.
        LogLines log;
        EXPECT_EQ(transcribe::causal_lm::build_step_batched(ctx.get(), w, p, cache, c.n_kv, c.n, c.flash, "qwen3_asr").graph,
                  nullptr);
        EXPECT_EQ(
            transcribe::causal_lm::build_prefill_batched(ctx.get(), w, p, cache, c.n_kv, 1, c.n, c.flash, "qwen3_asr").graph,
            nullptr);
        EXPECT_TRUE(log.has(c.step)) << c.step << "\n" << log.all();
        EXPECT_TRUE(log.has(c.prefill)) << c.prefill << "\n" << log.all();
    }
}

// A family's layer view stands in for each layer's weights in both builders:
// here a feed-forward norm of its own per layer, as a time-conditioned one is.
TEST(Qwen3AsrBatch, BuildersTakeTheFamilysLayerView) {
    Loaded m(hello_world());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const auto & w = m.get().weights.decoder;
    const auto shape = transcribe::qwen3_asr::decoder_shape(m.get().hparams);
    ASSERT_TRUE(transcribe::audio_lm::ensure_kv_batched(m.state(), m.get().primary_backend, 2, 1024, shape));
    ggml_context_ptr ctx(ggml_init({16u << 20, nullptr, true}));
    std::vector<size_t> layers;
    std::vector<const ggml_tensor *> norms;
    // The callback stands between the builders and the weights. It records the layer index and the
    // replacement norm at each call, so the two vectors show afterwards which layers were asked
    // for and in what order.
    const transcribe::causal_lm::FamilyBlock block(
        transcribe::qwen3_asr::decoder_params(m.get().hparams),
        [&](ggml_context * c, const transcribe::causal_lm::DecoderWeights & dw, size_t i) {
            transcribe::causal_lm::BlockView v = transcribe::causal_lm::block_view(dw.blocks[i]);
            // The norm gets a shape but no values, since the test only looks at which tensors the
            // graph nodes read.
            v.ffn_norm_w = ggml_new_tensor_1d(c, GGML_TYPE_F32, shape.hidden);
            layers.push_back(i);
            norms.push_back(v.ffn_norm_w);
            return v;
        });
    // A graph uses a tensor if one of its nodes has it as a direct source, so comparing pointers
    // over the nodes is enough.
    const auto reads = [](ggml_cgraph * graph, const ggml_tensor * t) {
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
            for (const ggml_tensor * src : ggml_graph_node(graph, i)->src)
                if (src == t) return true;
        return false;
    };
    const auto & cache = m.state().kv_batched;
    // The step must be built before the prefill: the checks below take the first n_layers entries
    // as the step's and the next n_layers as the prefill's.
    ggml_cgraph * step =
        transcribe::causal_lm::build_step_batched(ctx.get(), w, block, cache, 1024, 2, true, "qwen3_asr").graph;
    ggml_cgraph * prefill =
        transcribe::causal_lm::build_prefill_batched(ctx.get(), w, block, cache, 16, 4, 2, true, "qwen3_asr").graph;
    ASSERT_NE(step, nullptr);
    ASSERT_NE(prefill, nullptr);
    const size_t n_layers = w.blocks.size();
    // One call per layer and builder. This has to stop the test on failure, because the loop
    // indexes both vectors up to twice the layer count.
    ASSERT_EQ(layers.size(), 2 * n_layers);
    for (size_t i = 0; i < n_layers; ++i) {
        EXPECT_EQ(layers[i], i);
        EXPECT_EQ(layers[n_layers + i], i);
        EXPECT_TRUE(reads(step, norms[i])) << "step layer " << i;
        EXPECT_TRUE(reads(prefill, norms[n_layers + i])) << "prefill layer " << i;
        // The norm from the file must be gone from the step graph; finding it would mean the
        // builder read the weights past the view.
        EXPECT_FALSE(reads(step, w.blocks[i].ffn_norm)) << "step layer " << i;
    }
}

// One stem pass and one padded graph over utterances of 3, 1 and 2 chunks
// (and one not encoded) give each the vectors its own encoder pass gives,
// with the F32 key mask and with the F16 one of flash attention.
TEST(Qwen3AsrBatch, OneEncoderPassEqualsEachUtteranceAlone) {
    Loaded m(Qwen3AsrSpec{}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    q3::QwenAsrSession & s = m.state();
    // At 16 kHz and 100 frames a second these are about 250, 50, 0 and 150 frames, so chunks of
    // 100 frames give 3, 1, none and 2.
    const std::vector<std::vector<float>> clips = {clip(40000), clip(8000), {}, clip(24000)};
    std::vector<std::vector<float>> features(clips.size());
    std::vector<const float *> given(clips.size(), nullptr);
    std::vector<q3::EncoderTiming> timings(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        // The empty clip keeps its slot with a null feature pointer and a default timing, so
        // indices stay aligned across all the vectors.
        if (clips[i].empty()) continue;
        int mels = 0, frames = 0;
        ASSERT_EQ(m.get().frontend->compute(clips[i].data(), clips[i].size(), features[i], mels, frames, 1, 0),
                  TRANSCRIBE_OK);
        timings[i] = q3::compute_encoder_timing(frames, m.get().hparams);
        given[i] = features[i].data();
    }
    ASSERT_EQ(timings[0].n_chunks, 3);
    ASSERT_EQ(timings[1].n_chunks, 1);
    for (const bool flash : {false, true}) {
        s.flash_encoder = flash;
        std::vector<std::vector<float>> batched;
        ASSERT_EQ(q3::encode_batched(s, m.get(), given, timings, batched), TRANSCRIBE_OK);
        ASSERT_EQ(batched.size(), clips.size());
        EXPECT_TRUE(batched[2].empty());
        for (size_t i = 0; i < clips.size(); ++i) {
            if (given[i] == nullptr) continue;
            // The single pass builds its graph in the same compute context and writes to
            // s.enc_out, which is why the context is reset each time and the batched output sits
            // in vectors of its own.
            ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
            ASSERT_EQ(q3::encode(s, m.get(), given[i], timings[i]), TRANSCRIBE_OK);
            // Equal sizes show that the padding up to three chunks was cut from the shorter
            // utterances before their vectors were returned.
            ASSERT_EQ(batched[i].size(), s.enc_out.size()) << i;
            double worst = 0.0;
            for (size_t k = 0; k < s.enc_out.size(); ++k)
                worst = std::max(worst, std::abs(double{batched[i][k]} - double{s.enc_out[k]}));
            EXPECT_LT(worst, 1e-4) << i << " flash " << flash;
        }
    }
}

// Prompts of 28 and 795 tokens: the short row is padded with zero ids and
// read at its position 27.
TEST(Qwen3AsrBatch, PrefillLogitsEqualSinglePrefills) {
    Qwen3AsrSpec spec;
    spec.decoder.layers = 2;
    Loaded m(spec, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // The longest row sets the padded length of 795, so the first row carries 767 padded positions
    // and the third 735. Any leak from padding into the real positions would show in their logits.
    expect_batched_prefill_logits_equal_single(
        m, [](const q3::QwenAsrHParams & hp) { return q3::decoder_shape(hp); },
        [](const q3::QwenAsrHParams & hp) { return q3::decoder_params(hp); }, {28, 795, 60}, {13, 780, 40},
        "qwen3_asr");
}

}  // namespace
