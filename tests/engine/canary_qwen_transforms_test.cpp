// The load-time weight rewrites of Canary-Qwen: the folded batch norm, F16
// convolution-module kernels widened on every back end, BF16 matrices widened
// only on the CPU (with each block's gate and up still packed in place), and
// what is left alone.
#include "canary_qwen_fixture.h"
#include "arch/canary_qwen/transforms.h"
#include "log_lines.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::canary_qwen::Loaded;
namespace cq = transcribe::canary_qwen;

// Copies through the back end, so it works wherever the tensor is stored. It suits F32 tensors
// only: the vector has one float per element, while the copy takes the tensor's own byte count.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// Width 32 and feed-forward 64, so every matrix row holds whole Q8_0 blocks.
CanaryQwenSpec quantisable() {
    CanaryQwenSpec s;
    s.encoder.d_model = 32;
    s.encoder.d_ff = 64;
    s.decoder.intermediate = 64;
    return s;
}

TEST(CanaryQwenTransforms, BatchNormFoldsIntoScaleAndShift) {
    CanaryQwenSpec spec;
    const size_t d = static_cast<size_t>(spec.encoder.d_model);
    spec.encoder.values["enc.blocks.0.conv.bn.weight"] = std::vector<float>(d, 2.0f);
    spec.encoder.values["enc.blocks.0.conv.bn.bias"] = std::vector<float>(d, 1.0f);
    spec.encoder.values["enc.blocks.0.conv.bn.running_mean"] = std::vector<float>(d, 0.5f);
    // The fold adds 1e-5 to the variance before the root, so this value makes the sum exactly 3 up
    // to rounding.
    spec.encoder.values["enc.blocks.0.conv.bn.running_var"] = std::vector<float>(d, 3.0f - 1e-5f);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const auto & block = m.get().weights.encoder.blocks[0];
    // Scale is weight / sqrt(variance + 1e-5), 2 / 1.732 = 1.1547. Shift is bias - mean * scale, 1
    // - 0.5 * 1.1547 = 0.4226.
    const float scale = 2.0f / std::sqrt(3.0f);
    for (float v : read(block.bn_scale)) EXPECT_NEAR(v, scale, 1e-6f);
    for (float v : read(block.bn_shift)) EXPECT_NEAR(v, 1.0f - 0.5f * scale, 1e-6f);
    EXPECT_EQ(std::string(block.bn_scale->name), "enc.blocks.0.conv.bn.scale");
}

TEST(CanaryQwenTransforms, HalfKernelsWidenAndQuantisedMatricesStay) {
    struct Case {
        const char * what;
        ggml_type conv, matrix;
        const char * line;  // the promotion line, or "" for none
    };
    // Six promoted kernels are three convolution-module kernels in each of two encoder blocks.
    for (const Case & c : {Case{"F16 kernels", GGML_TYPE_F16, GGML_TYPE_F32, "canary_qwen: promoted 6 F16 conv weights to F32"},
                           Case{"F32 kernels", GGML_TYPE_F32, GGML_TYPE_F32, ""},
                           Case{"Q8_0 matrices", GGML_TYPE_F32, GGML_TYPE_Q8_0, ""}}) {
        CanaryQwenSpec spec = quantisable();
        spec.encoder.conv_type = c.conv;
        spec.encoder.matrix_type = spec.decoder.matrix_type = c.matrix;
        // Created before the load, because the promotion is logged while loading.
        LogLines log;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what << "\n" << log.all();
        // Looks for the bare word, so a promotion of the matrices would also fail the cases that
        // expect none.
        EXPECT_EQ(log.has("promoted"), *c.line != '\0') << c.what << "\n" << log.all();
        EXPECT_TRUE(log.has(c.line)) << c.what;
        const cq::CanaryQwenWeights & w = m.get().weights;
        for (const auto & b : w.encoder.blocks)
            for (const ggml_tensor * t : {b.conv_pw1_w, b.conv_dw_w, b.conv_pw2_w}) EXPECT_EQ(t->type, GGML_TYPE_F32);
        // The front's kernels have the same F16 type in the first case yet are not converted,
        // which is why the count stays at six.
        EXPECT_EQ(w.encoder.pre_conv0_w->type, c.conv) << "the front keeps its kernels";
        EXPECT_EQ(w.decoder.blocks[0].q->type, c.matrix) << c.what;
        // The buffer for widened kernels exists only if there was something to widen.
        EXPECT_EQ(m.get().conv_f32.buffer != nullptr, c.conv == GGML_TYPE_F16) << c.what;
        EXPECT_EQ(m.get().linear_f32.buffer, nullptr) << c.what;
    }
}

// Loads a BF16 file on the CPU, then repeats the promotion by hand for another back end on the
// same model.
TEST(CanaryQwenTransforms, BrainFloatWidensOnTheCpuOnly) {
    LogLines log;
    Loaded m(canary_qwen_bf16());
    ASSERT_EQ(m.status, TRANSCRIBE_OK) << log.all();
    // 3 + 9 per encoder block + 7 per decoder block.
    EXPECT_TRUE(log.has("canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend")) << log.all();
    cq::CanaryQwenModel & model = m.get();
    for (const auto & b : model.weights.decoder.blocks) {
        EXPECT_EQ(b.gate->type, GGML_TYPE_F32);
        // The gate and up copies lie next to each other, so the joined tensor can start at the
        // gate's data and needs no storage of its own; the empty packed buffer below confirms it.
        EXPECT_EQ(b.gate_up->data, b.gate->data) << "packed over the adjacent copies";
    }
    EXPECT_EQ(model.packed.buffer, nullptr);
    EXPECT_EQ(model.weights.encoder.blocks[1].attn_pos_w->type, GGML_TYPE_F32);

    // Another back end keeps BF16: a slot pointed back at the file's tensor stays.
    ggml_tensor * stored = ggml_get_tensor(model.weight_ctx.get(), "dec.blocks.0.attn.q.weight");
    ASSERT_EQ(stored->type, GGML_TYPE_BF16);
    // Undoes one promotion, which gives the second call a BF16 matrix it could convert.
    model.weights.decoder.blocks[0].q = stored;
    const ggml_backend_buffer_t widened = model.linear_f32.buffer.get();
    EXPECT_EQ(cq::promote_linears_bf16_to_f32(model, transcribe::BACKEND_METAL), TRANSCRIBE_OK);
    EXPECT_EQ(model.weights.decoder.blocks[0].q, stored);
    // The same buffer handle shows that the call neither replaced nor freed the copies that the
    // other slots still use.
    EXPECT_EQ(model.linear_f32.buffer.get(), widened);
}

TEST(CanaryQwenTransforms, NoEncoderBlocksAllocateNothing) {
    CanaryQwenSpec spec;
    // Without blocks there is no batch norm to fold and no module kernel to widen, even though the
    // file's kernels are F16; the contexts must then stay null instead of being created empty.
    spec.encoder.n_layers = 0;
    spec.encoder.conv_type = GGML_TYPE_F16;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.get().batch_norm.ctx, nullptr);
    EXPECT_EQ(m.get().conv_f32.ctx, nullptr);
}

}  // namespace
