// The GigaAM encoder graphs against plain double-precision loops over the
// same weights, and the shape rules of a build.
#include "arch/gigaam/encoder.h"
#include "base/tiled_attention.h"
#include "gigaam_fixture.h"
#include "gigaam_reference.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

namespace synth = orvel::test::gigaam;
using orvel::test::GigaamLoaded;
using transcribe::gigaam::encode_mel_slice;

// Two stages (factors 1 and 4, kernels 3 and 0), one FiLM layer, language fusion.
synth::Spec small_zapformer() {
    // The tiny base model comes with its own stages; the changes below are what bring language
    // fusion and frame padding into play.
    synth::Spec s = synth::tiny_zapformer();
    // Each brace gives layers, width, heads, query size, value size, feed-forward multiplier,
    // convolution kernel and downsampling factor. The second stage therefore has half the width
    // (16 against 32), no convolution, and works on one frame for each four.
    s.stages = {{1, 32, 2, 8, 8, 2, 3, 1}, {1, 16, 2, 8, 8, 2, 0, 4}};
    s.languages = {"ru", "en"};
    // FiLM layers are numbered across the stages, not within one. With one layer per stage, number
    // 1 is the layer of the second, downsampled stage.
    s.film_layers = {1};
    return s;
}

// Largest absolute difference over the elements of got. The loop indexes both vectors by got's
// size, so callers assert equal sizes before calling.
double max_abs_diff(const std::vector<float> & got, const std::vector<double> & want) {
    double worst = 0.0, largest = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - want[i]));
        largest = std::max(largest, std::abs(want[i]));
    }
    // An empty input fails here too, since largest stays 0. EXPECT rather than ASSERT lets the
    // function still return a value.
    EXPECT_GT(largest, 0.05) << "a comparison of near-zero outputs shows nothing";
    return worst;
}

// One run of the shared model: mel frames in, language row used for the fusion, and encoder frames
// expected back after the padding is cut off.
struct ZapCase {
    int n_mel;
    int slot;
    int n_enc;
};

TEST(GigaamEncoder, ZapformerMatchesReference) {
    // One session serves all three cases, so going from 37 to 45 frames and back to 37 also shows
    // that nothing of an earlier length or slot leaks into a later run.
    GigaamLoaded g(small_zapformer());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // 37 frames give 10 encoder frames, padded to 12 for the factor-4 stage;
    // 45 give 12, a multiple already.
    for (const ZapCase c : {ZapCase{37, 2, 10}, ZapCase{45, 0, 12}, ZapCase{37, 1, 10}}) {
        const std::vector<float> mel = orvel::test::features(16, c.n_mel);
        std::vector<float> out;
        int n_enc = 0, d = 0;
        ASSERT_EQ(encode_mel_slice(g.session(), g.model(), mel.data(), c.n_mel, c.slot, false, out, n_enc, d),
                  TRANSCRIBE_OK);
        // The count is of valid frames: 37 mel frames report (37 - 1) / 4 + 1 = 10, not the padded
        // 12.
        EXPECT_EQ(n_enc, c.n_enc);
        // The output is 32 wide, like the first stage, although the last stage is only 16 wide.
        EXPECT_EQ(d, 32);
        const std::vector<double> want = gigaam_reference::zapformer(g.model(), mel, c.n_mel, c.slot);
        ASSERT_EQ(out.size(), want.size());
        EXPECT_LT(max_abs_diff(out, want), 1e-4) << "mel frames " << c.n_mel << " slot " << c.slot;
    }
}

// Q8_0 matrices go through the int8 products where the CPU has them: the
// activations are quantised as ggml's own Q8_0 product does, so the output
// keeps to the reference of the same weights within that rounding.
TEST(GigaamEncoder, Q8ZapformerMatchesReference) {
    synth::Spec spec = synth::tiny_zapformer();
    // Q8_0 stores a row in blocks of 32 values, so the widths, the query and value sizes and the
    // predictor and joint sizes are raised to multiples of 32.
    spec.d_model = 64;
    spec.stages = {{1, 64, 2, 32, 32, 2, 3, 1}, {1, 64, 2, 32, 32, 2, 0, 2}};
    spec.matrix_type = GGML_TYPE_Q8_0;
    spec.pred_hidden = spec.joint_hidden = 32;
    spec.types["enc.frontend.out.weight"] = GGML_TYPE_F32;  // its rows make no whole blocks here
    GigaamLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // The int8 weights exist exactly when the CPU has a kernel better than the portable one.
    // Comparing two conditions lets the test pass on either kind of machine.
    EXPECT_EQ(g.model().weights.int8 != nullptr, transcribe::int8_best_kernel() != transcribe::Int8Kernel::Portable);
    // 45 mel frames give 12 encoder frames, already even, so the factor-2 stage needs no padding
    // and rounding is what remains to be measured.
    const int n_mel = 45;
    const std::vector<float> mel = orvel::test::features(16, n_mel);
    std::vector<float> out;
    int n_enc = 0, d = 0;
    ASSERT_EQ(encode_mel_slice(g.session(), g.model(), mel.data(), n_mel, 0, false, out, n_enc, d), TRANSCRIBE_OK);
    const std::vector<double> want = gigaam_reference::zapformer(g.model(), mel, n_mel, 0);
    ASSERT_EQ(out.size(), want.size());
    // The bound is a hundred times that of the float test, because the reference does not round
    // its activations.
    EXPECT_LT(max_abs_diff(out, want), 1e-2);
}

TEST(GigaamEncoder, ConformerMatchesReference) {
    GigaamLoaded g(synth::tiny_conformer());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // Both lengths give 10 encoder frames and are the two ends of that range: 36 / 4 + 1 = 10 and
    // 39 / 4 + 1 = 10 in integer division, while 41 would give 11.
    for (int n_mel : {37, 40}) {
        const std::vector<float> mel = orvel::test::features(16, n_mel);
        std::vector<float> out;
        int n_enc = 0, d = 0;
        ASSERT_EQ(encode_mel_slice(g.session(), g.model(), mel.data(), n_mel, 0, false, out, n_enc, d), TRANSCRIBE_OK);
        EXPECT_EQ(n_enc, (n_mel - 1) / 4 + 1);
        const std::vector<double> want = gigaam_reference::conformer(g.model(), mel, n_mel);
        ASSERT_EQ(out.size(), want.size());
        EXPECT_LT(max_abs_diff(out, want), 1e-4) << "mel frames " << n_mel;
    }
}

// The last parameter is ggml's no_alloc: the 4 MiB hold tensor and graph descriptions but no
// tensor data. Graphs built here can be inspected, not computed.
ggml_context_ptr graph_context() { return ggml_context_ptr(ggml_init(ggml_init_params{4u << 20, nullptr, true})); }

// Looks through the graph's nodes for one operation. The casts are there because ggml's accessors
// take a non-const graph; nothing is changed through them.
bool has_op(const ggml_cgraph * graph, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph *>(graph)); ++i)
        if (ggml_graph_node(const_cast<ggml_cgraph *>(graph), i)->op == op) return true;
    return false;
}

TEST(GigaamEncoder, BuildShapesMasksAndRefusals) {
    GigaamLoaded zap(small_zapformer());
    GigaamLoaded conf(synth::tiny_conformer());
    ASSERT_EQ(zap.status, TRANSCRIBE_OK);
    ASSERT_EQ(conf.status, TRANSCRIBE_OK);
    using transcribe::gigaam::build_encoder_graph;
    {
        const ggml_context_ptr c = graph_context();
        const auto b = build_encoder_graph(c.get(), zap.model().weights, zap.model().hparams, 37, "CPU", 1, false);
        // ASSERT, because the lines below read tensors that a refused build would not have.
        ASSERT_NE(b.graph, nullptr);
        EXPECT_EQ(b.n_valid, 10);
        ASSERT_NE(b.valid_mask, nullptr);
        // The ten valid frames are rounded up to 12, the next multiple of the largest factor 4.
        // The mask and the rotary table cover the padded length, while the encoded output is cut
        // back to ten.
        EXPECT_EQ(b.valid_mask->ne[1], 12);
        EXPECT_EQ(b.rope->ne[2], 12);
        EXPECT_EQ(b.stage_outs[1]->ne[1], 3);  // three stacked frames of four
        EXPECT_EQ(b.encoded->ne[1], 10);
        EXPECT_NE(b.language_slot, nullptr);
        // Our tiled kernel takes ggml's flash kernel's place where the CPU runs it.
        EXPECT_EQ(has_op(b.graph, GGML_OP_FLASH_ATTN_EXT), !transcribe::avx2_supported());
        // Without a backend name the flash operation must be absent whatever the CPU. This second
        // graph shares the context, whose memory has to hold both.
        const auto unnamed = build_encoder_graph(c.get(), zap.model().weights, zap.model().hparams, 37, nullptr, 1, false);
        EXPECT_FALSE(has_op(unnamed.graph, GGML_OP_FLASH_ATTN_EXT));
    }
    {
        const ggml_context_ptr c = graph_context();
        const auto b = build_encoder_graph(c.get(), zap.model().weights, zap.model().hparams, 45, "CPU", 1, false);
        // 45 mel frames give 12 encoder frames, a multiple of 4. Nothing is padded, so neither
        // mask is created, and code that fills masks has to allow for null.
        EXPECT_EQ(b.valid_mask, nullptr);
        EXPECT_EQ(b.attn_mask, nullptr);
    }
    {
        const ggml_context_ptr c = graph_context();
        // A Zapformer graph takes one clip at a time: a batch of two is refused with a null graph,
        // as are zero mel frames below.
        const auto b = build_encoder_graph(c.get(), zap.model().weights, zap.model().hparams, 37, "CPU", 2, false);
        EXPECT_EQ(b.graph, nullptr);
        EXPECT_EQ(build_encoder_graph(c.get(), zap.model().weights, zap.model().hparams, 0, "CPU", 1, false).graph,
                  nullptr);
    }
    {
        const ggml_context_ptr c = graph_context();
        // A single Conformer clip has no padding to hide, so its masks stay null.
        const auto one = build_encoder_graph(c.get(), conf.model().weights, conf.model().hparams, 37, "CPU", 1, true);
        EXPECT_EQ(one.attn_pad_mask, nullptr);
        EXPECT_EQ(one.subs_mask_s1, nullptr);
        EXPECT_EQ(has_op(one.graph, GGML_OP_FLASH_ATTN_EXT), !transcribe::avx2_supported());
        // With two clips the shorter one would be padded, so the attention, the convolution and
        // both subsampling steps get a mask each. The batch is dimension 2 of the output.
        const auto two = build_encoder_graph(c.get(), conf.model().weights, conf.model().hparams, 37, "CPU", 2, true);
        EXPECT_NE(two.attn_pad_mask, nullptr);
        EXPECT_NE(two.conv_pad_mask, nullptr);
        EXPECT_NE(two.subs_mask_s1, nullptr);
        EXPECT_NE(two.subs_mask_s2, nullptr);
        EXPECT_EQ(two.encoded->ne[2], 2);
    }
}

TEST(GigaamEncoder, RopeTableRotatesAdjacentPairs) {
    // The table holds one 4 by 4 row-major matrix for each of the three positions, so position p
    // starts at element 16 * p.
    const std::vector<float> t = transcribe::gigaam::zapformer_rope_table(4, 3, 10000.0f);
    // Position 0 turns by nothing and must be the identity. 0 and 1 are exact in F16, so equality
    // is tested.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(t[r * 4 + c], r == c ? 1.0f : 0.0f);
    // Position 1, pair 0 turns by one radian (cos and sin through F16).
    const float * m = &t[16];
    // The top left block is cos, -sin over sin, cos, about 0.540 and 0.841. F16 values just below
    // 1 lie about 0.0005 apart, which the tolerance of 0.001 allows for.
    EXPECT_NEAR(m[0], std::cos(1.0f), 1e-3);
    EXPECT_NEAR(m[1], -std::sin(1.0f), 1e-3);
    EXPECT_NEAR(m[4], std::sin(1.0f), 1e-3);
    // Row 0, column 2 belongs to the other pair; adjacent pairs must not mix.
    EXPECT_EQ(m[2], 0.0f);
}

}  // namespace
