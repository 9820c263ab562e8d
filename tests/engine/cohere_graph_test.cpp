// Cohere graphs on the tiny file's random weights: the cross K/V pass, the
// decoder over the cache (prompt, then one token) and the reusable step
// graph against a plain double-precision decoder, with and without flash
// attention; the builders' refusals and the encoder's named stages.
#include "arch/cohere/run.h"
#include "attention_decoder_reference.h"
#include "blocks/cohere/graphs.h"
#include "log_lines.h"
#include "model_kit.h"
#include "reference_kit.h"
#include "scheduled_model.h"
#include "support/cohere_model.h"
#include "support/temp_dir.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace synth = orvel::test::cohere;
namespace co = transcribe::cohere;
using orvel::test::LogLines;
using orvel::test::Vec;
using orvel::test::ref_linear;
using orvel::test::ref_norm;
using orvel::test::tensor_values;

// The hidden width, the decoder heads and the encoder frames. Caches and the reference are sized
// from these instead of the loaded hparams, so they have to match what synth::tiny() writes.
constexpr int H = 16, kHeads = 2, T = 6;

// Supplies the one Cohere-specific piece the base needs: a callback that writes the synthetic file
// for the given spec to the path it receives.
struct Loaded : orvel::test::ScheduledModel<co::CohereModel> {
    explicit Loaded(const synth::Spec & spec = synth::tiny())
        : ScheduledModel([&](const std::filesystem::path & path) { synth::write(spec, path); }) {}
};

// The byte count comes from the vector and not from the tensor, so the element type and length
// have to match: int32_t for ids and positions, int64_t for cache rows, ggml_fp16_t for the step
// mask.
template <class T>
void set(ggml_tensor * t, const std::vector<T> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// For F32 tensors only, since it asks for four bytes per element.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Returns one row of vocabulary scores per token, end to end, so row r starts at r times the
// vocabulary size.
Vec ref_decoder(const co::CohereModel & m, const Vec & enc, const std::vector<int32_t> & tokens) {
    return orvel::test::ref_attention_decoder(m.weights, {H, kHeads, T}, enc, tokens);
}

// An additive mask, one row per querying token. Later keys get -1e9, which softmax turns into a
// weight of zero. For n = 3, row 0 blocks keys 1 and 2, row 1 blocks key 2 and row 2 blocks
// nothing.
std::vector<float> causal_mask(int n) {
    std::vector<float> mask(static_cast<size_t>(n) * n, 0.0f);
    for (int q = 0; q < n; ++q)
        for (int k = q + 1; k < n; ++k) mask[static_cast<size_t>(q * n + k)] = -1e9f;
    return mask;
}

class CohereDecoderGraphs : public testing::TestWithParam<bool> {};

// One cache runs through all the graphs here, so their order is part of the test: the cross pass,
// then five tokens, then the sixth, then the argmax variant, then the reusable step. Each later
// graph reads rows that an earlier one wrote.
TEST_P(CohereDecoderGraphs, MatchTheReference) {
    const bool flash = GetParam();
    Loaded l;
    const co::CohereModel & m = l.model();
    co::CohereKvCache cache;
    ASSERT_TRUE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 2, GGML_TYPE_F32));
    std::vector<float> enc(static_cast<size_t>(H) * T);
    for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i)));
    const std::vector<int32_t> tokens = {2, 3, 4, 13, 20, 17, 8};
    const Vec want = ref_decoder(m, Vec(enc.begin(), enc.end()), tokens);
    const int V = static_cast<int>(m.weights.token_embd->ne[1]);

    // Has to run before any decoder graph. Those receive the cache but not the encoder output, so
    // the encoder's keys and values reach them through this pass alone.
    const co::CohereCrossGraph cross = co::build_cross_kv_graph(l.fresh(), m.weights, m.hparams, cache, T);
    ASSERT_NE(cross.graph, nullptr);
    l.run(cross.graph, [&] { set(cross.encoder_out, enc); });

    // Five tokens at once, then the sixth alone over the cache.
    const int n = 5;
    const co::CohereDecoderGraph prompt =
        co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams, cache, n, 0, T, false, flash);
    ASSERT_NE(prompt.graph, nullptr);
    ASSERT_NE(prompt.causal_mask, nullptr);
    l.run(prompt.graph, [&] {
        set(prompt.token_ids, std::vector<int32_t>(tokens.begin(), tokens.begin() + n));
        set(prompt.pos_ids, std::vector<int32_t>{0, 1, 2, 3, 4});
        set(prompt.causal_mask, causal_mask(n));
    });
    EXPECT_LT(orvel::test::max_diff(read(prompt.logits), Vec(want.begin(), want.begin() + n * V)), 1e-4);

    // The offset n = 5 says that rows 0 to 4 are already cached. The token takes position 5 and
    // attends to the prompt through the cache.
    const co::CohereDecoderGraph one =
        co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams, cache, 1, n, T, false, flash);
    ASSERT_NE(one.graph, nullptr);
    // A lone token has no later token to hide, so the graph has no mask input and the callback
    // below must not set one.
    EXPECT_EQ(one.causal_mask, nullptr);
    l.run(one.graph, [&] {
        set(one.token_ids, std::vector<int32_t>{tokens[n]});
        set(one.pos_ids, std::vector<int32_t>{n});
    });
    EXPECT_LT(orvel::test::max_diff(read(one.logits), Vec(want.begin() + n * V, want.begin() + (n + 1) * V)), 1e-4);

    // With the argmax, the graph ends at the last row's choice.
    const auto best = [&](int row) {
        // The reference's choice for one row, as an index from the start of that row. On a tie
        // max_element takes the first.
        return static_cast<int32_t>(std::max_element(want.begin() + row * V, want.begin() + (row + 1) * V) -
                                    (want.begin() + row * V));
    };
    // Runs the prompt again from offset 0, rewriting rows 0 to 4 with the same tokens. Row 5, left
    // by the single-token graph, stays in place, and the step graph below needs it.
    const co::CohereDecoderGraph chosen =
        co::build_decoder_graph_kv(l.fresh(), m.weights, m.hparams, cache, n, 0, T, true, flash);
    ASSERT_NE(chosen.argmax, nullptr);
    // No token has the id -1, so a result that was not written can't pass for a match.
    int32_t id = -1;
    l.run(chosen.graph, [&] {
        set(chosen.token_ids, std::vector<int32_t>(tokens.begin(), tokens.begin() + n));
        set(chosen.pos_ids, std::vector<int32_t>{0, 1, 2, 3, 4});
        set(chosen.causal_mask, causal_mask(n));
    });
    ggml_backend_tensor_get(chosen.argmax, &id, 0, sizeof id);
    EXPECT_EQ(id, best(n - 1));

    // The reusable step graph: the seventh token at row 6 over 8 masked rows.
    const co::CohereStepGraph step = co::build_step_graph(l.fresh(), m.weights, m.hparams, cache, 8, T, flash);
    ASSERT_NE(step.graph, nullptr);
    // The step mask is half precision, where the -1e9 used above is out of range (the largest
    // finite value is 65504), so hidden rows get minus infinity, which the type can hold.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> mask(8, shut);
    // Opens rows 0 to 6: the six cached tokens and the one this step writes. Row 7 lies within the
    // graph's fixed window of eight but holds nothing yet, so it stays shut.
    std::fill_n(mask.begin(), 7, open);
    l.run(step.graph, [&] {
        set(step.token_id, std::vector<int32_t>{tokens[6]});
        set(step.pos_id, std::vector<int32_t>{6});
        set(step.kv_idx, std::vector<int64_t>{6});
        set(step.mask, mask);
    });
    ggml_backend_tensor_get(step.argmax, &id, 0, sizeof id);
    EXPECT_EQ(id, best(6));
}

INSTANTIATE_TEST_SUITE_P(Attention, CohereDecoderGraphs, testing::Bool(),
                         [](const testing::TestParamInfo<bool> & i) { return i.param ? "Flash" : "Softmax"; });

TEST(CohereGraphs, BuildersRefuseWhatDoesNotFit) {
    Loaded l;
    const co::CohereModel & m = l.model();
    co::CohereKvCache cache;
    {
        LogLines log;
        // The number 8 in the message is the ggml enum value of Q8_0.
        EXPECT_FALSE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 2, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.has("cohere kv_cache: unsupported kv_type=8 (only F16/F32)"));
    }
    ASSERT_TRUE(co::kv_cache_init(cache, m.primary_backend, 32, T, H, 2, GGML_TYPE_F16));
    EXPECT_NE(co::build_step_graph(l.fresh(), m.weights, m.hparams, cache, 32, T, true).graph, nullptr);
    {
        LogLines log;
        // One past the capacity. The call above with exactly 32 is accepted, so the pair fixes the
        // limit as inclusive.
        EXPECT_EQ(co::build_step_graph(l.fresh(), m.weights, m.hparams, cache, 33, T, true).graph, nullptr);
        EXPECT_TRUE(log.has("cohere step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
    }
    // Each pair spoils one of the two values and keeps the other at its supported setting (8 or
    // 128), which shows that either alone is enough for a refusal.
    for (const auto & [factor, mels] : {std::pair{4, 128}, std::pair{8, 80}}) {
        // A copy, so the changed geometry does not reach the loaded model that the later checks
        // use.
        co::CohereHParams hp = m.hparams;
        hp.subsampling_factor = factor, hp.num_mels = mels;
        LogLines log;
        EXPECT_EQ(co::build_encoder_graph(l.fresh(), m.weights, hp, 100, GGML_TYPE_F32, true, "CPU").graph, nullptr);
        const std::string line = "cohere encoder: unsupported geometry subsampling_factor=" + std::to_string(factor) +
                                 " num_mels=" + std::to_string(mels) + " (only 8/128 implemented)";
        EXPECT_TRUE(log.has(line)) << log.all();
    }
    {
        LogLines log;
        EXPECT_FALSE(co::kv_cache_init_batched(cache, m.primary_backend, 32, T, H, 2, 3, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.has("cohere kv_cache(batched): unsupported kv_type"));
    }
    ASSERT_TRUE(co::kv_cache_init_batched(cache, m.primary_backend, 32, T, H, 2, 3, GGML_TYPE_F16));
    EXPECT_EQ(cache.n_batch, 3);
    // Two layers, three streams, 32 positions and 16 values each make 3072 elements: the batched
    // cache is the single one times the stream count.
    EXPECT_EQ(ggml_nelements(cache.self_k), int64_t{2} * 3 * 32 * H);
    EXPECT_NE(co::build_step_graph_batched(l.fresh(), m.weights, m.hparams, cache, 32, T, 3, true).graph, nullptr);
    // Another stream count, more positions or frames than the cache holds: nothing.
    for (const auto & [n_kv, t_enc, streams] : {std::tuple{32, T, 2}, std::tuple{33, T, 3}, std::tuple{32, T + 1, 3}})
        EXPECT_EQ(co::build_step_graph_batched(l.fresh(), m.weights, m.hparams, cache, n_kv, t_enc, streams, true).graph,
                  nullptr);
    {
        LogLines log;
        // The sizes fit here, so the refusal comes from the flash flag alone. The single-stream
        // step graph does accept the softmax path, as the parameterised test above runs it.
        EXPECT_EQ(co::build_step_graph_batched(l.fresh(), m.weights, m.hparams, cache, 32, T, 3, false).graph, nullptr);
        EXPECT_TRUE(log.has("cohere step(batched): requires flash path"));
    }
    // Freeing drops the buffer and resets the stream count to 1, but n_ctx keeps its old value.
    // Code that wants to know whether a cache is usable has to look at the buffer.
    cache.free();
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.n_ctx, 32);
    EXPECT_EQ(cache.n_batch, 1);
}

// With four layers block 2 is expected to have no name, and with one layer the single block is
// listed once.
TEST(CohereGraphs, EncoderNamesItsStages) {
    const struct {
        int layers;
        std::vector<std::string> names;
    } cases[] = {
        {1, {"enc.block.0.out"}},
        {4, {"enc.block.0.out", "enc.block.1.out", "enc.block.3.out"}},
    };
    for (const auto & c : cases) {
        synth::Spec spec = synth::tiny();
        spec.enc_layers = c.layers;
        Loaded l(spec);
        const co::CohereModel & m = l.model();
        const co::CohereEncoderGraph g =
            co::build_encoder_graph(l.fresh(), m.weights, m.hparams, 101, GGML_TYPE_F32, true, "CPU");
        ASSERT_NE(g.graph, nullptr);
        std::vector<std::string> names;
        // Goes through the nodes in graph order, so the comparison covers the order of the stages
        // as well as their names.
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
            const std::string name = ggml_get_name(ggml_graph_node(g.graph, i));
            // rfind with start 0 can match only at the beginning, which makes this a prefix test.
            if (name.rfind("enc.block.", 0) == 0) names.push_back(name);
        }
        EXPECT_EQ(names, c.names) << c.layers;
        EXPECT_EQ(g.out->ne[0], H);
        EXPECT_EQ(g.out->ne[1], 13);  // 101 frames, three halvings
        // Relative offsets run from +12 to -12 for 13 frames, so the table has 2 * 13 - 1 = 25
        // rows. The 13 comes from rounding up at each halving: 101, 51, 26, 13.
        EXPECT_EQ(g.pos_emb->ne[1], 25);
        EXPECT_STREQ(ggml_get_name(g.out), "enc_dec_proj.out");
    }
}

}  // namespace

namespace {

// The query bias folded into the position biases gives the encoder the file's
// own weights give, bias added to the query.
TEST(CohereGraphs, FusedQueryBiasIsExact) {
    Loaded l;
    const co::CohereModel & m = l.model();
    // The copy holds its own list of tensor pointers, so pointing its blocks elsewhere leaves the
    // loaded weights as they are.
    co::CohereWeights stored = m.weights;
    for (size_t i = 0; i < stored.blocks.size(); ++i) {
        const auto named = [&](const char * part) {
            const std::string name = "enc.blocks." + std::to_string(i) + ".attn." + part;
            // Looks the tensor up by its name in the file. This relies on loading having kept the
            // original biases beside the fused ones.
            return ggml_get_tensor(m.tensors.get(), name.c_str());
        };
        stored.blocks[i].q_b = named("linear_q.bias");
        stored.blocks[i].pos_bias_u = named("pos_bias_u");
        stored.blocks[i].pos_bias_v = named("pos_bias_v");
        // Loading clears q_b in the model's own weights once it is folded in. A null here would
        // make both graphs skip the bias, and the comparison would mean nothing.
        ASSERT_NE(stored.blocks[i].q_b, nullptr);
    }
    const int frames = 101;
    std::vector<float> mel(static_cast<size_t>(frames) * 128);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
    std::vector<float> inv_freq, pos;
    // 13 is the encoder length for 101 mel frames. It has to follow any change to frames, or the
    // rows won't fit the graph's pos_emb.
    co::relative_positions(13, m.hparams.enc_d_model, inv_freq, pos);
    std::vector<float> outs[2];
    for (int k = 0; k < 2; ++k) {
        const co::CohereEncoderGraph g = co::build_encoder_graph(l.fresh(), k == 0 ? m.weights : stored, m.hparams,
                                                                 frames, GGML_TYPE_F32, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        l.run(g.graph, [&] {
            set(g.mel_in, mel);
            set(g.pos_emb, pos);
        });
        outs[k] = read(g.out);
    }
    // Attention scores use q + b + u and q + b + v, so adding b to u and v beforehand gives the
    // same sums. What remains is float rounding, hence a small bound and not zero.
    EXPECT_LT(orvel::test::max_diff(outs[0], outs[1]), 1e-4);
}

// Rows run from the largest positive offset down. For t = 4 the offsets are 3, 2, 1, 0, -1, -2,
// -3, and with d = 6 that makes 42 values.
TEST(CohereGraphs, RelativePositionRows) {
    std::vector<float> inv_freq, pos;
    const int t = 4, d = 6;
    co::relative_positions(t, d, inv_freq, pos);
    ASSERT_EQ(pos.size(), static_cast<size_t>(d * (2 * t - 1)));
    for (int k = 0; k < 2 * t - 1; ++k)
        for (int i = 0; i < d / 2; ++i) {
            // Sine and cosine of each frequency sit side by side, at columns 2i and 2i + 1. The
            // middle row, k = 3, has offset 0, so its sines are 0 and its cosines 1; a flipped
            // sign of p would show in the sines of the other rows.
            const double p = t - 1 - k, f = std::pow(10000.0, -2.0 * i / d);
            EXPECT_NEAR(pos[static_cast<size_t>(k * d + 2 * i)], std::sin(p * f), 1e-5);
            EXPECT_NEAR(pos[static_cast<size_t>(k * d + 2 * i + 1)], std::cos(p * f), 1e-5);
        }
}

}  // namespace
