// Canary graphs on the tiny file's random weights: the decoder over the cache
// with the separate head against a plain double-precision decoder, the
// argmax of the last row, the sub-layer outputs of three layers, the encoder's
// stage names and its optional projection, and the builders' refusals.
#include "arch/canary/run.h"
#include "attention_decoder_reference.h"
#include "blocks/cohere/graphs.h"
#include "blocks/cohere/run_kit.h"
#include "log_lines.h"
#include "model_kit.h"
#include "reference_kit.h"
#include "scheduled_model.h"
#include "support/canary_model.h"
#include "support/temp_dir.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::canary;
namespace ca = transcribe::canary;
namespace co = transcribe::cohere;
using orvel::test::LogLines;
using orvel::test::Vec;

// H is the model width the tiny file uses and T the number of encoder frames the decoder tests
// feed in. The encoder test works with 13 output frames instead.
constexpr int H = 16, T = 6;

constexpr const co::GraphStyle & kStyle = ca::kGraphStyle;

struct Loaded : orvel::test::ScheduledModel<ca::CanaryModel> {
    explicit Loaded(const synth::Spec & spec = synth::tiny())
        : ScheduledModel([&](const std::filesystem::path & path) { synth::write(spec, path); }) {}
};

// The byte count comes from the vector, not the tensor, so the element type must match the
// tensor's and the vector must not be longer than the tensor.
template <class V>
void set(ggml_tensor * t, const std::vector<V> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(V));
}

// Reads as many floats as the tensor has elements and so fits F32 tensors only. The integer argmax
// is fetched separately.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Row q may look at keys 0..q; later keys get -1e9, which softmax turns into practically zero. For
// n = 3 the rows are {0, -1e9, -1e9}, {0, 0, -1e9} and {0, 0, 0}.
std::vector<float> causal_mask(int n) {
    std::vector<float> mask(static_cast<size_t>(n) * n, 0.0f);
    for (int q = 0; q < n; ++q)
        for (int k = q + 1; k < n; ++k) mask[static_cast<size_t>(q * n + k)] = -1e9f;
    return mask;
}

// Names come back in graph order with repeats dropped, so callers can compare order as well as
// content. Only nodes are visited, which leaves out the graph's input leaves.
std::vector<std::string> names_starting(ggml_cgraph * graph, const std::string & prefix) {
    std::vector<std::string> names;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const std::string name = ggml_get_name(ggml_graph_node(graph, i));
        if (name.rfind(prefix, 0) == 0 && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// The three decoder graphs share one cache, so the order of runs matters: the cross graph comes
// first, then the prompt, then the single step that relies on the prompt's entries. The whole
// sequence is repeated with flash off and on against the same reference.
TEST(CanaryGraphs, DecoderWithItsHeadMatchesTheReference) {
    for (const bool flash : {false, true}) {
        Loaded l;
        const ca::CanaryModel & m = l.model();
        ca::CanaryKvCache cache;
        ASSERT_TRUE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 2, GGML_TYPE_F32, "canary"));
        std::vector<float> enc(static_cast<size_t>(H) * T);
        for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i)));
        const std::vector<int32_t> tokens = {4, 6, 13, 6, 8, 20, 17};
        // The reference decodes all seven tokens at once and returns one row of V logits per
        // token. The prompt is compared with rows 0 to 4 and the single step with row 5.
        const Vec want = orvel::test::ref_attention_decoder(m.weights, {H, 2, T}, Vec(enc.begin(), enc.end()), tokens);
        const int V = static_cast<int>(m.weights.head_w->ne[1]);

        const co::CohereCrossGraph cross = co::build_cross_kv_graph(l.fresh(), m.weights, m.hparams.net, cache, T, kStyle);
        ASSERT_NE(cross.graph, nullptr);
        // The decoder graphs below receive no encoder output of their own; they read what this run
        // leaves in the cache. Skipping it would leave their cross-attention without data.
        l.run(cross.graph, [&] { set(cross.encoder_out, enc); });

        const int n = 5;
        // Shared by the prompt graph and the argmax graph, which both process the same five tokens
        // from position 0.
        const auto prompt_inputs = [&](const co::CohereDecoderGraph & g) {
            return [&] {
                set(g.token_ids, std::vector<int32_t>(tokens.begin(), tokens.begin() + n));
                set(g.pos_ids, std::vector<int32_t>{0, 1, 2, 3, 4});
                set(g.causal_mask, causal_mask(n));
            };
        };
        const co::CohereDecoderGraph prompt = co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams.net, cache, n, 0,
                                                                         T, false, flash, kStyle);
        ASSERT_NE(prompt.graph, nullptr);
        l.run(prompt.graph, prompt_inputs(prompt));
        EXPECT_LT(orvel::test::max_diff(read(prompt.logits), Vec(want.begin(), want.begin() + n * V)), 1e-4) << flash;

        // One token is added after n cached positions. It may attend to everything before it, so
        // there is no mask input to fill. A match with row 5 shows that the cached keys and values
        // stand in for recomputing the prefix.
        const co::CohereDecoderGraph one = co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams.net, cache, 1, n, T,
                                                                      false, flash, kStyle);
        ASSERT_NE(one.graph, nullptr);
        EXPECT_EQ(one.causal_mask, nullptr);
        l.run(one.graph, [&] {
            set(one.token_ids, std::vector<int32_t>{tokens[n]});
            set(one.pos_ids, std::vector<int32_t>{n});
        });
        EXPECT_LT(orvel::test::max_diff(read(one.logits), Vec(want.begin() + n * V, want.begin() + (n + 1) * V)), 1e-4)
            << flash;

        // With the argmax, n = 5 gives the fifth row's choice.
        const co::CohereDecoderGraph chosen = co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams.net, cache, n,
                                                                         0, T, true, flash, kStyle);
        ASSERT_NE(chosen.argmax, nullptr);
        l.run(chosen.graph, prompt_inputs(chosen));
        int32_t id = -1;
        ggml_backend_tensor_get(chosen.argmax, &id, 0, sizeof id);
        // Rows are V values long, so the fifth starts at 4 * V. Only this last row decides the
        // next token.
        const auto row = want.begin() + (n - 1) * V;
        EXPECT_EQ(id, static_cast<int32_t>(std::max_element(row, row + V) - row)) << flash;
    }
}

TEST(CanaryGraphs, DecoderKeepsThreeLayersSubLayerOutputs) {
    synth::Spec spec = synth::tiny();
    // With five layers the kept ones, 0, 2 and 4, are the first, the middle and the last, and
    // layers 1 and 3 must be absent. The cache below has to be created for the same five layers.
    spec.dec_layers = 5;
    Loaded l(spec);
    const ca::CanaryModel & m = l.model();
    ca::CanaryKvCache cache;
    ASSERT_TRUE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 5, GGML_TYPE_F32, "canary"));
    const co::CohereDecoderGraph g =
        co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams.net, cache, 3, 0, T, true, true, kStyle);
    ASSERT_NE(g.graph, nullptr);
    std::vector<std::string> want;
    for (const int layer : {0, 2, 4})
        for (const char * part : {"self_attn", "cross_attn", "ffn"})
            want.push_back("dec.layer." + std::to_string(layer) + "." + part + ".out");
    EXPECT_EQ(names_starting(g.graph, "dec.layer."), want);
    EXPECT_EQ(g.block_outs.size(), want.size());
}

TEST(CanaryGraphs, EncoderStagesAndItsProjection) {
    // Eightfold subsampling rounds up: 101 / 8 = 12.6 becomes 13 frames, the count used for the
    // position table and the output size below.
    const int frames = 101;
    std::vector<float> mel(static_cast<size_t>(frames) * 128);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
    for (const bool proj : {false, true}) {
        synth::Spec spec = synth::tiny();
        spec.enc_layers = 4;
        spec.enc_proj = proj;
        Loaded l(spec);
        const ca::CanaryModel & m = l.model();
        const co::CohereEncoderGraph g =
            co::build_encoder_graph(l.fresh(), m.weights, m.hparams.net, frames, GGML_TYPE_F32, true, "CPU", kStyle);
        ASSERT_NE(g.graph, nullptr);
        // Of four blocks, 0, 2 and 3 are named, while block 1 leaves no stage name behind.
        EXPECT_EQ(names_starting(g.graph, "enc.block."),
                  (std::vector<std::string>{"enc.block.0.out", "enc.block.2.out", "enc.block.3.out"}));
        // The field and tensor names cross over: g.final is the encoder's own output, named
        // "enc.native", while g.out, after the optional projection, is the one named "enc.final".
        EXPECT_STREQ(ggml_get_name(g.final), "enc.native");
        EXPECT_STREQ(ggml_get_name(g.out), "enc.final");
        std::vector<float> inv_freq, pos;
        co::relative_positions(13, m.hparams.net.enc_d_model, inv_freq, pos);
        l.run(g.graph, [&] {
            set(g.mel_in, mel);
            set(g.pos_emb, pos);
        });
        const std::vector<float> native = read(g.final), out = read(g.out);
        ASSERT_EQ(out.size(), static_cast<size_t>(H) * 13);
        // The expected output is derived from the graph's own native output, so this checks the
        // projection step alone. Without a projection the two tensors must hold equal values.
        const Vec want = proj ? orvel::test::ref_linear(Vec(native.begin(), native.end()), H, H,
                                                         m.weights.enc_dec_proj_w, m.weights.enc_dec_proj_b)
                              : Vec(native.begin(), native.end());
        EXPECT_LT(orvel::test::max_diff(out, want), 1e-4) << proj;
    }
}

// Refusals come back as false or a null graph together with a log line, and do not throw. Each log
// capture is scoped so that a message from one case cannot satisfy the next.
TEST(CanaryGraphs, BuildersRefuseWhatDoesNotFit) {
    Loaded l;
    const ca::CanaryModel & m = l.model();
    ca::CanaryKvCache cache;
    {
        LogLines log;
        EXPECT_FALSE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 2, GGML_TYPE_Q8_0, "canary"));
        EXPECT_TRUE(log.has("canary kv_cache: unsupported kv_type=8"));
    }
    // The same cache object is initialised again after the refused call, which therefore must not
    // leave it unusable.
    ASSERT_TRUE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 2, GGML_TYPE_F16, "canary"));
    // The limit is inclusive: 32 positions fill the cache exactly and are accepted, and 33 is the
    // first size refused.
    EXPECT_NE(co::build_step_graph(l.fresh(), m.weights, m.hparams.net, cache, 32, T, true, kStyle).graph, nullptr);
    {
        LogLines log;
        EXPECT_EQ(co::build_step_graph(l.fresh(), m.weights, m.hparams.net, cache, 33, T, true, kStyle).graph, nullptr);
        EXPECT_TRUE(log.has("canary step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
    }
    // Each pair breaks one half of the 8/128 geometry and keeps the other valid, so both values
    // are shown to be checked.
    for (const auto & [factor, mels] : {std::pair{4, 128}, std::pair{8, 80}}) {
        // The parameters are copied so that the edit stays out of the loaded model.
        co::CohereHParams hp = m.hparams.net;
        hp.subsampling_factor = factor, hp.num_mels = mels;
        LogLines log;
        EXPECT_EQ(co::build_encoder_graph(l.fresh(), m.weights, hp, 100, GGML_TYPE_F32, true, "CPU", kStyle).graph,
                  nullptr);
        const std::string line = "canary encoder: unsupported geometry subsampling_factor=" + std::to_string(factor) +
                                 " num_mels=" + std::to_string(mels) + " (only 8/128 implemented)";
        EXPECT_TRUE(log.has(line)) << log.all();
    }
}

}  // namespace
