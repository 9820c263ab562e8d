// The Canary-Qwen encoder: audio tokens per mel frames, the host position
// table, the graph's output against the float64 FastConformer reference with
// the projection, and the convolution and attention switches.
#include "arch/canary_qwen/encoder.h"
#include "canary_qwen_fixture.h"
#include "log_lines.h"
#include "parakeet_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::canary_qwen::Loaded;
namespace cq = transcribe::canary_qwen;

// Checks the encoder from its size arithmetic up to its numbers. Token counts and the position
// table are tested as plain host functions. Two tests then run the session's encoder through
// encode(), which feeds the same features each time, so outputs can be compared with the float64
// reference or with one another. The last test builds graphs without running them, to look at
// shapes, tensor names and refusals.
constexpr int kFrames = 200;  // 25 audio tokens

// The count is the frame count divided by 8 and rounded up: 8 frames give 1, 9 give 2, 1000 give
// 125, and 0 gives 0.
TEST(CanaryQwenEncoder, AudioTokensPerMelFrames) {
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(cq::audio_tokens(n), 1) << n;
    EXPECT_EQ(cq::audio_tokens(9), 2);
    EXPECT_EQ(cq::audio_tokens(1000), 125);
    EXPECT_EQ(cq::audio_tokens(0), 0);
}

TEST(CanaryQwenEncoder, PositionTableRunsFromTheLastPositionDown) {
    std::vector<float> table, inv;
    cq::build_relpos_emb_host(table, inv, 1024, 3);
    // Three positions need 2 * 3 - 1 = 5 rows, for the offsets 2, 1, 0, -1, -2.
    ASSERT_EQ(table.size(), 5u * 1024u);
    ASSERT_EQ(inv.size(), 512u);
    EXPECT_FLOAT_EQ(inv[0], 1.0f);
    EXPECT_NEAR(inv[256], 0.01f, 1e-6f);  // 10000^(-1/2)
    // The middle row is offset 0, so its even columns are sin(0) = 0 and its odd ones cos(0) = 1.
    for (int k = 0; k < 1024; ++k) EXPECT_EQ(table[2 * 1024 + k], k % 2 == 0 ? 0.0f : 1.0f) << k;
    for (int row = 0; row < 5; ++row) {
        const float pos = static_cast<float>(2 - row);
        EXPECT_FLOAT_EQ(table[row * 1024 + 0], std::sin(pos)) << row;
        EXPECT_FLOAT_EQ(table[row * 1024 + 1], std::cos(pos)) << row;
    }
    // A width of 1 has no sine and cosine pair to fill. The vectors still hold the larger table,
    // so this also shows that old values and the old size do not survive a second call.
    cq::build_relpos_emb_host(table, inv, 1, 3);
    EXPECT_EQ(table, std::vector<float>(5, 0.0f));
}

// The encoder of the session on smooth features: its audio vectors.
std::vector<float> encode(const Loaded & m) {
    // Writes the features and the audio vectors into the session, so each call replaces the last
    // result. The return value is a copy, which lets a caller keep a baseline across later runs.
    cq::CanaryQwenSession & s = m.state();
    s.features = parakeet_features(128, kFrames);
    EXPECT_EQ(cq::run_encoder(s, m.get(), kFrames), TRANSCRIBE_OK);
    return s.audio;
}

TEST(CanaryQwenEncoder, MatchesTheFloat64Reference) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> got = encode(m);
    const CanaryQwenSpec spec;
    const int64_t d = spec.encoder.d_model, e = spec.decoder.hidden, t = cq::audio_tokens(kFrames);
    ASSERT_EQ(got.size(), static_cast<size_t>(e * t));

    TempDir dir;
    ggml_context * ctx = m.get().weight_ctx.get();
    // Hands the reference the values put into the file, not those read back from the loaded model,
    // so an error in loading would show up as a difference too.
    for (ggml_tensor * w = ggml_get_first_tensor(ctx); w != nullptr; w = ggml_get_next_tensor(ctx, w))
        if (std::string(w->name).rfind("enc.", 0) == 0)
            write_f32(dir / (std::string(w->name) + ".f32"), m.writer.values(w->name));
    write_f32(dir / "mel.f32", parakeet_features(128, kFrames));
    write_config(dir / "config.txt", reference_config(spec.encoder, 128, kFrames));
    // The reference stops at the encoder's own width d, before the projection, so the loop below
    // applies that in double precision.
    const std::vector<double> enc = run_parakeet_reference(dir.path(), "enc.f64", static_cast<size_t>(t * d));
    ASSERT_EQ(enc.size(), static_cast<size_t>(t * d));

    const std::vector<float> & pw = m.writer.values("enc.proj.weight");
    const std::vector<float> & pb = m.writer.values("enc.proj.bias");
    double worst = 0.0;
    for (int64_t i = 0; i < t; ++i)
        for (int64_t o = 0; o < e; ++o) {
            double y = pb[static_cast<size_t>(o)];
            // The weight is stored as e rows of d values, so row o starts at o * d; output o of
            // token i is bias o plus that row times the token's vector.
            for (int64_t k = 0; k < d; ++k) y += double{pw[static_cast<size_t>(o * d + k)]} * enc[static_cast<size_t>(i * d + k)];
            worst = std::max(worst, std::abs(y - got[static_cast<size_t>(i * e + o)]));
        }
    EXPECT_LT(worst, 1e-4);
}

TEST(CanaryQwenEncoder, ConvolutionAndAttentionSwitchesKeepTheOutput) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> base = encode(m);
    const auto worst = [&](const std::vector<float> & other) {
        double w = 0.0;
        for (size_t i = 0; i < base.size(); ++i) w = std::max(w, std::abs(double{base[i]} - other[i]));
        return w;
    };
    for (const char * var : {"TRANSCRIBE_CONV_NO_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_PW"}) {
        const ScopedEnv off(var, std::string("1"));
        EXPECT_LT(worst(encode(m)), 1e-5) << var;
    }
    // This goes last because the flag stays set on the session and would affect any later encode.
    m.state().flash_encoder = true;
    EXPECT_LT(worst(encode(m)), 2e-2) << "flash keeps F16 rounding of the position term";
}

TEST(CanaryQwenEncoder, NamedStagesAndRefusedArguments) {
    for (const int layers : {1, 3}) {
        CanaryQwenSpec spec;
        spec.encoder.n_layers = layers;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        // The final true is ggml's no_alloc flag: the context holds tensor descriptions and the
        // graph, not tensor data.
        ggml_context_ptr ctx(ggml_init(ggml_init_params{32u << 20, nullptr, true}));
        const cq::EncoderGraph g = cq::build_encoder_graph(ctx.get(), m.get().weights, m.get().hparams, 40, 44, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.output->ne[0], 32);
        // 40 frames make 40 / 8 = 5 tokens, and 5 tokens need 2 * 5 - 1 = 9 relative positions.
        EXPECT_EQ(g.output->ne[1], 5);
        EXPECT_EQ(g.pos_in->ne[1], 9);
        for (int i = 0; i < 3; ++i) {
            // Names go to the first, middle and last block. With 3 layers these are 0, 1 and 2;
            // with 1 layer all three fall on block 0, so the other names must be missing.
            const bool named = i == 0 || (layers == 3 && (i == 1 || i == 2));
            const std::string name = "enc.block." + std::to_string(i) + ".out";
            EXPECT_EQ(ggml_get_tensor(ctx.get(), name.c_str()) != nullptr, named) << layers << " " << name;
        }
        EXPECT_NE(ggml_get_tensor(ctx.get(), "enc.final"), nullptr);
    }
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ggml_context_ptr ctx(ggml_init(ggml_init_params{1u << 20, nullptr, true}));
    LogLines log;
    EXPECT_EQ(cq::build_encoder_graph(ctx.get(), m.get().weights, m.get().hparams, 0, 44, false, "CPU").graph, nullptr);
    EXPECT_TRUE(log.has("canary_qwen encoder: invalid arg (ctx=")) << log.all();
    // Edits a copy, so the weights still belong to a valid model and only the geometry check can
    // refuse the call.
    cq::CanaryQwenHParams hp = m.get().hparams;
    hp.enc_subsampling_factor = 4;
    EXPECT_EQ(cq::build_encoder_graph(ctx.get(), m.get().weights, hp, 40, 44, false, "CPU").graph, nullptr);
    EXPECT_TRUE(log.has("canary_qwen encoder: unsupported geometry subsampling_factor=4 num_mels=128")) << log.all();
}

}  // namespace
