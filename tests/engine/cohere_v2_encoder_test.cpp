// The Cohere v2 encoder graph against a float64 numpy reference over the same
// weights: the encoder output, the CTC logits and the boundary logits, with
// and without padding frames; the back-end variants and the packed weights
// agree with the plain forms; the rotary tables.
#include "cohere_v2_fixture.h"
#include "reference_script.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using namespace orvel::test;
namespace cv = transcribe::cohere_v2;
namespace kit = orvel::test::cohere_v2;

// Every tensor of the file, the hyper-parameters and the spectrogram, as the reference reads them.
void write_reference_inputs(const std::filesystem::path & dir, cv::CohereV2Model & m, const cv::EncoderConfig & cfg,
                            const std::vector<float> & mel) {
    nlohmann::json shapes;
    for (ggml_tensor * t = ggml_get_first_tensor(m.weight_ctx.get()); t != nullptr;
         t = ggml_get_next_tensor(m.weight_ctx.get(), t)) {
        // Tensors of other types are left out of both the index and the directory, because the
        // files written here hold plain floats.
        if (t->type != GGML_TYPE_F32) continue;
        // Sizes are in ggml's order, the fastest-varying first. ggml_n_dims drops trailing ones,
        // so a tensor of {8, 1, 1, 1} is listed as [8], while a one in front of a larger size
        // stays.
        shapes[t->name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
        write_f32(dir / (std::string(t->name) + ".f32"), host_values(t));
    }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script is started.
    std::ofstream(dir / "weights.json") << shapes.dump();
    const cv::HParams & hp = m.hparams;
    // Taken from the loaded model rather than the Spec, so the reference computes with the values
    // the graph itself was built from.
    const nlohmann::json config = {
        {"mel_bins", hp.num_mel_bins},      {"n_frames", cfg.n_frames},
        {"n_sub_frames", cfg.n_sub_frames}, {"sub_kernel", hp.subsampling_kernel},
        {"sub_stride", hp.subsampling_stride}, {"stages", hp.n_subsampling_stages},
        {"d_model", hp.enc_d_model},        {"n_heads", hp.enc_n_heads},
        {"head_dim", hp.enc_head_dim},      {"d_ff", hp.enc_d_ff},
        {"rms_eps", hp.enc_rms_norm_eps},   {"rope_theta", hp.enc_rope_theta},
        {"ffn_scale", hp.enc_ffn_residual_scale}, {"conv_kernel", hp.enc_conv_kernel},
        {"bn_eps", hp.enc_conv_bn_eps},     {"layers", hp.enc_n_layers},
        {"ctc_layer", hp.ts_ctc_layer},     {"boundary_layer", hp.ts_boundary_layer},
        {"factor", hp.subsampling_factor},  {"mel_proj_kernel", hp.ts_boundary_mel_proj_kernel},
        {"dilations", hp.ts_boundary_dilations}, {"gn_eps", hp.ts_boundary_group_norm_eps},
        {"boundary_kernel", hp.ts_boundary_kernel_size},
    };
    std::ofstream(dir / "config.json") << config.dump();
    write_f32(dir / "mel.f32", mel);
}

// The error is absolute for expected values up to 1 and relative above. With a tolerance of 1e-4
// an expected 200 may be off by 0.02 and an expected 0.01 by 1e-4. Only the worst value is
// reported, not one failure per element.
void expect_close(const std::vector<float> & got, const std::vector<double> & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(got[i] - want[i]) / std::max(1.0, std::abs(want[i])));
    EXPECT_LT(worst, tol) << what;
}

// For two runs of the engine itself, with the tolerance scaled by b in the same way. It stops at
// the first difference and names its index; the ASSERT leaves this helper, not the calling test.
void expect_same(const std::vector<float> & a, const std::vector<float> & b, double tol, const char * what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol * std::max(1.0f, std::abs(b[i]))) << what << " " << i;
}

// n_frames is one more than n_sub_frames, so 55 gives a spectrogram of 56 frames. The heads are
// written as 1 or 0 explicitly, so no test depends on the default of that field.
cv::EncoderConfig config_for(int32_t n_sub, bool heads = true) {
    cv::EncoderConfig cfg;
    cfg.n_sub_frames = n_sub;
    cfg.n_frames = n_sub + 1;
    cfg.with_timestamp_heads = heads ? 1 : 0;
    return cfg;
}

// The seed is fixed, so two calls with the same configuration give the same spectrogram, sized by
// n_frames and not by n_sub_frames.
std::vector<float> mel_for(const cv::HParams & hp, const cv::EncoderConfig & cfg) {
    return seeded(static_cast<size_t>(hp.num_mel_bins) * static_cast<size_t>(cfg.n_frames), 77);
}

// Runs the graph, writes the same weights and input to disk, lets the script compute its own
// outputs there and compares the three. It needs a Spec with F32 weights, because
// write_reference_inputs skips other types.
void check_against_reference(const kit::Spec & spec, int32_t n_sub) {
    CohereV2Loaded loaded(spec);
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    cv::CohereV2Model & m = loaded.model();
    const cv::EncoderConfig cfg = config_for(n_sub);
    const std::vector<float> mel = mel_for(m.hparams, cfg);
    const EncoderOutputs out = run_encoder(m, cfg, mel);
    TempDir dir;
    write_reference_inputs(dir.path(), m, cfg, mel);
    // The script gets nothing but the directory: it reads its inputs from there and leaves the
    // .f64 files that are read below.
    run_reference_script("cohere_v2_encoder_reference.py", {dir.path().string()});
    const size_t T = static_cast<size_t>(out.T);
    // The encoder output already has the decoder's width, and like the CTC logits it has one row
    // per subsampled frame.
    expect_close(out.enc_out, read_f64(dir / "enc_out.f64", T * spec.dec_d_model), 1e-4, "enc_out");
    expect_close(out.ctc, read_f64(dir / "ctc.f64", T * spec.ctc_classes), 1e-4, "ctc");
    // Boundary logits come at the unreduced rate: two values for each of the n_sub frames, not for
    // each of the T subsampled ones.
    expect_close(out.boundary, read_f64(dir / "boundary.f64", static_cast<size_t>(n_sub) * 2), 1e-4, "boundary");
}

// n_sub_frames 55 (odd): the counts stay equal through every convolution, no mask exists.
// 56 (even): one frame more than valid after each convolution, so every mask exists.
TEST(CohereV2Encoder, MatchesTheReferenceWithAndWithoutPadding) {
    for (const int32_t n_sub : {55, 56}) {
        SCOPED_TRACE(n_sub);
        // Loads a model of its own; the second load below serves the checks of counts and masks,
        // which need no reference.
        check_against_reference({}, n_sub);
        CohereV2Loaded loaded(kit::Spec{});
        const EncoderOutputs out = run_encoder(loaded.model(), config_for(n_sub),
                                               mel_for(loaded.model().hparams, config_for(n_sub)));
        // The comparison adds 1 for the padded case. With 56 frames the lengths are 29, 15 and 8,
        // of which 28, 14 and 7 are valid, so T is 8 while V stays 7.
        EXPECT_EQ(out.T, 7 + (n_sub == 56));
        EXPECT_EQ(out.V, 7);
        EXPECT_EQ(out.boundary.size(), size_t(n_sub) * 2);
        // True only if the attention mask and the convolution mask both exist, so the unpadded
        // case expects neither pair to be complete.
        EXPECT_EQ(out.masks, n_sub == 56);
        ASSERT_EQ(out.sub_masks.size(), 6u);
        // Each slot: the first valid frames 1, the padding frame 0.
        // Slots 0 to 4: the first convolution, then depthwise and pointwise of the two later
        // stages; the sixth slot is never used.
        const std::vector<std::vector<float>> want = {{28, 29}, {14, 15}, {14, 15}, {7, 8}, {7, 8}};
        EXPECT_TRUE(out.sub_masks[5].empty());
        for (size_t i = 0; i < 5; ++i) {
            if (n_sub == 55) {
                // run_encoder stores an empty vector for a null slot, so empty here means that the
                // mask was not built.
                EXPECT_TRUE(out.sub_masks[i].empty()) << i;
                continue;
            }
            // The second number of each pair is the slot's full length, the first its valid
            // frames: slot 1 has 15 values, 14 ones and then a zero.
            ASSERT_EQ(out.sub_masks[i].size(), size_t(want[i][1])) << i;
            for (size_t f = 0; f < out.sub_masks[i].size(); ++f) EXPECT_EQ(out.sub_masks[i][f], f < want[i][0] ? 1.0f : 0.0f);
        }
    }
}

// A head fed from the last layer reads it before the final norm; no biases is the same graph without them.
TEST(CohereV2Encoder, HeadsOnTheLastLayerAndWithoutBiases) {
    kit::Spec last;
    // The default Spec has two encoder layers and the index counts from zero, so 1 is the last
    // layer.
    last.ctc_layer = last.boundary_layer = 1;
    check_against_reference(last, 56);
    kit::Spec bare;
    // All three kinds of bias go at once, so each optional add in the graph is left out in a
    // single comparison.
    bare.mlp_bias = bare.attention_output_bias = bare.conv_bias = false;
    check_against_reference(bare, 40);
}

TEST(CohereV2Encoder, VariantsAndPackedWeightsAgree) {
    CohereV2Loaded loaded(kit::Spec{});
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    cv::CohereV2Model & m = loaded.model();
    // An even frame count, so the masks take part in every variant.
    const cv::EncoderConfig base = config_for(56);
    const std::vector<float> mel = mel_for(m.hparams, base);
    const EncoderOutputs plain = run_encoder(m, base, mel);
    // Each round starts from base and sets one flag, so a failure points to a single variant,
    // named by the trace.
    for (int variant = 0; variant < 3; ++variant) {
        cv::EncoderConfig cfg = base;
        (variant == 0 ? cfg.direct_pointwise : variant == 1 ? cfg.direct_depthwise : cfg.taps_boundary) = true;
        const EncoderOutputs out = run_encoder(m, cfg, mel);
        SCOPED_TRACE(variant);
        expect_same(out.enc_out, plain.enc_out, 1e-5, "enc_out");
        expect_same(out.ctc, plain.ctc, 1e-5, "ctc");
        expect_same(out.boundary, plain.boundary, 1e-5, "boundary");
    }
    // The packed tensors must exist here. Without them the plain run would already have used the
    // separate projections, and the last comparison would prove nothing.
    ASSERT_NE(m.weights.enc_blocks[0].attn_qkv_w, nullptr);
    ASSERT_NE(m.weights.enc_blocks[0].ff1_gate_up_w, nullptr);
    // Changes the loaded model in place, so it has to come after every run that needs the packed
    // tensors. Clearing the pointers makes the graph builder use the separate projections, which
    // are still there.
    for (cv::EncBlock & b : m.weights.enc_blocks)
        b.attn_qkv_w = b.ff1_gate_up_w = b.ff1_gate_up_b = b.ff2_gate_up_w = b.ff2_gate_up_b = nullptr;
    const EncoderOutputs separate = run_encoder(m, base, mel);
    expect_same(separate.enc_out, plain.enc_out, 1e-5, "separate enc_out");
    expect_same(separate.ctc, plain.ctc, 1e-5, "separate ctc");
}

TEST(CohereV2Encoder, WithoutHeadsBothOutputsAreNull) {
    CohereV2Loaded loaded(kit::Spec{});
    cv::CohereV2Model & m = loaded.model();
    const cv::EncoderConfig cfg = config_for(40, false);
    GraphRun run(m);
    // The graph is built but never allocated or computed; null outputs and tensor sizes are
    // settled at build time.
    const cv::EncoderGraph g = cv::build_encoder_graph(run.ctx(), m.weights, m.hparams, cfg);
    EXPECT_EQ(g.ctc_logits, nullptr);
    EXPECT_EQ(g.boundary_logits, nullptr);
    EXPECT_NE(g.enc_out, nullptr);
    EXPECT_EQ(g.enc_out->ne[0], 16);
    EXPECT_EQ(g.enc_out->ne[1], g.n_frames_out);
}

TEST(CohereV2Encoder, RopeTables) {
    std::vector<float> cos, sin;
    // Head dimension 8, first position 3, two positions: one row of 8 values per position, 16 in
    // each table.
    cv::rope_tables(10000.0f, 8, 3, 2, cos, sin);
    ASSERT_EQ(cos.size(), 16u);
    for (int r = 0; r < 2; ++r) {
        for (int j = 0; j < 4; ++j) {
            // Repeats the mixture of float and double steps exactly, because the checks below ask
            // for bit equality; a computation wholly in double could differ in the last bit. For j
            // = 1 the power is 10000^0.25 = 10, so inv is 0.1 and position 3 gives an angle of
            // 0.3.
            const float inv = 1.0f / static_cast<float>(std::pow(10000.0, static_cast<double>(2.0f * j / 8.0f)));
            const float a = static_cast<float>(3 + r) * inv;
            EXPECT_EQ(cos[r * 8 + j], static_cast<float>(std::cos(static_cast<double>(a))));
            // The second half of a row repeats the first, so components j and j + 4 turn by the
            // same angle.
            EXPECT_EQ(cos[r * 8 + j + 4], cos[r * 8 + j]);
            EXPECT_EQ(sin[r * 8 + j], static_cast<float>(std::sin(static_cast<double>(a))));
            EXPECT_EQ(sin[r * 8 + j + 4], sin[r * 8 + j]);
        }
    }
    // Both vectors still hold 16 values from the call above, so this also shows that old contents
    // are removed when there are no positions.
    cv::rope_tables(10000.0f, 8, 0, 0, cos, sin);
    EXPECT_TRUE(cos.empty());
    EXPECT_TRUE(sin.empty());
}

}  // namespace
