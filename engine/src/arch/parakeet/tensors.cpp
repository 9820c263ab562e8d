/*
 * Binds the tensors of a Parakeet file to the fields of ParakeetWeights, checking each one's type
 * and shape against sizes worked out from the hyperparameters. A single Binder runs through all
 * the helpers and carries the outcome: its ok() stops the growing of layers and the direct lookups
 * once something has failed, and its status() is the result of the whole build. The pre-encoder
 * and the blocks come first, then one head, then the optional prompt, speaker and VAD parts. The
 * flow of sizes runs from hp to the weights, except for a CTC head, whose class count is read from
 * the file and written back to hp.
 */
#include "arch/parakeet/tensors.h"

#include "base/log.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

namespace transcribe::parakeet {
namespace {

using weights::Binder;
// Shapes below are in ggml order, input dimension first, so a matrix is {in, out} and a
// convolution kernel {width, in, out}.
const std::vector<ggml_type> & kConvTypes = weights::f32_or_f16;
const std::vector<ggml_type> & kMatrixTypes = weights::matrix_types;
const std::vector<ggml_type> & kVectorTypes = weights::f32_only;

// A pointwise kernel stored with two dimensions is a matrix, otherwise a
// [1, in, out] convolution kernel.
void bind_pointwise(Binder & bind, ggml_context * ctx, ggml_tensor *& slot, int64_t in, int64_t out, int block,
                    const char * part) {
    char name[96];
    std::snprintf(name, sizeof name, "enc.blocks.%d.conv.%s.weight", block, part);
    const ggml_tensor * stored = ggml_get_tensor(ctx, name);
    // A tensor that is absent takes the other branch too, so the binder reports it as missing.
    // With in = 512 and out = 1024, a stored {512, 1024} counts as two dimensions and {1, 512,
    // 1024} as three.
    if (stored != nullptr && ggml_n_dims(stored) == 2) {
        bind(slot, kMatrixTypes, {in, out}, "%s", name);
    } else {
        bind(slot, kConvTypes, {1, in, out}, "%s", name);
    }
}

// Binds encoder block i. Weights and norms are required in every file, the biases of the linear
// and convolution layers only with use_bias, which is why those stand together at the end.
void bind_block(Binder & bind, ggml_context * ctx, const ParakeetHParams & hp, int i, fast_conformer::Block & b) {
    const int64_t d = hp.d_model, f = hp.d_ff, h = hp.n_heads;
    const auto vec = [&](ggml_tensor *& slot, int64_t n, const char * part) {
        bind(slot, kVectorTypes, {n}, "enc.blocks.%d.%s", i, part);
    };
    const auto matrix = [&](ggml_tensor *& slot, int64_t in, int64_t out, const char * part) {
        bind(slot, kMatrixTypes, {in, out}, "enc.blocks.%d.%s", i, part);
    };
    vec(b.norm_ff1_w, d, "norm_ff1.weight");
    vec(b.norm_ff1_b, d, "norm_ff1.bias");
    matrix(b.ff1_linear1_w, d, f, "ff1.linear1.weight");
    matrix(b.ff1_linear2_w, f, d, "ff1.linear2.weight");
    vec(b.norm_attn_w, d, "norm_attn.weight");
    vec(b.norm_attn_b, d, "norm_attn.bias");
    matrix(b.attn_q_w, d, d, "attn.linear_q.weight");
    matrix(b.attn_k_w, d, d, "attn.linear_k.weight");
    matrix(b.attn_v_w, d, d, "attn.linear_v.weight");
    matrix(b.attn_out_w, d, d, "attn.linear_out.weight");
    matrix(b.attn_pos_w, d, d, "attn.linear_pos.weight");
    // One row per attention head: d = 512 with 8 heads gives {64, 8}. The head count must not be
    // zero here.
    bind(b.pos_bias_u, kVectorTypes, {d / h, h}, "enc.blocks.%d.attn.pos_bias_u", i);
    bind(b.pos_bias_v, kVectorTypes, {d / h, h}, "enc.blocks.%d.attn.pos_bias_v", i);
    vec(b.norm_conv_w, d, "norm_conv.weight");
    vec(b.norm_conv_b, d, "norm_conv.bias");
    // The first pointwise kernel puts out 2 * d channels while the depthwise one takes d, so the
    // width halves between them. The ok() test keeps bind_pointwise from looking up names after an
    // earlier failure.
    if (bind.ok()) bind_pointwise(bind, ctx, b.conv_pw1_w, d, 2 * d, i, "pointwise1");
    // One input channel for each of the d kernels, as a depthwise convolution needs.
    bind(b.conv_dw_w, kConvTypes, {hp.conv_kernel, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i);
    if (bind.ok()) bind_pointwise(bind, ctx, b.conv_pw2_w, d, d, i, "pointwise2");
    vec(b.conv_bn_w, d, "conv.bn.weight");
    vec(b.conv_bn_b, d, "conv.bn.bias");
    // Scale and bias are bound under the "bn" names whatever the norm type; the running statistics
    // are demanded only for batch norm.
    if (hp.conv_norm_type == CONV_BATCH_NORM) {
        vec(b.conv_bn_mean, d, "conv.bn.running_mean");
        vec(b.conv_bn_var, d, "conv.bn.running_var");
    }
    vec(b.norm_ff2_w, d, "norm_ff2.weight");
    vec(b.norm_ff2_b, d, "norm_ff2.bias");
    matrix(b.ff2_linear1_w, d, f, "ff2.linear1.weight");
    matrix(b.ff2_linear2_w, f, d, "ff2.linear2.weight");
    vec(b.norm_out_w, d, "norm_out.weight");
    vec(b.norm_out_b, d, "norm_out.bias");
    if (!hp.use_bias) return;
    vec(b.ff1_linear1_b, f, "ff1.linear1.bias");
    vec(b.ff1_linear2_b, d, "ff1.linear2.bias");
    vec(b.attn_q_b, d, "attn.linear_q.bias");
    vec(b.attn_k_b, d, "attn.linear_k.bias");
    vec(b.attn_v_b, d, "attn.linear_v.bias");
    vec(b.attn_out_b, d, "attn.linear_out.bias");
    vec(b.conv_pw1_b, 2 * d, "conv.pointwise1.bias");
    vec(b.conv_dw_b, d, "conv.depthwise.bias");
    vec(b.conv_pw2_b, d, "conv.pointwise2.bias");
    vec(b.ff2_linear1_b, f, "ff2.linear1.bias");
    vec(b.ff2_linear2_b, d, "ff2.linear2.bias");
}

// The class count is not known from hp, so the tensor is looked up first and its last dimension
// sets the shape that both bindings are then checked against.
void bind_ctc(Binder & bind, ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    const ggml_tensor * stored = ggml_get_tensor(ctx, "head.ctc.weight");
    if (stored == nullptr) return bind.fail("parakeet: missing tensor \"head.ctc.weight\"");
    // ggml sets unused dimensions to 1, so a head stored with only two dimensions gives k = 1 and
    // is refused below.
    const int64_t k = stored->ne[2];
    if (k <= 1) {
        char text[96];
        std::snprintf(text, sizeof text, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                      static_cast<long long>(k));
        return bind.fail(text);
    }
    bind(w.ctc_w, kMatrixTypes, {1, hp.d_model, k}, "head.ctc.weight");
    bind(w.ctc_b, kVectorTypes, {k}, "head.ctc.bias");
    // Written only after weight and bias have both passed, so a failed bind leaves hp as it was.
    if (bind.ok()) hp.ctc_classes = static_cast<int32_t>(k);
}

void bind_transducer(Binder & bind, const ParakeetHParams & hp, ParakeetWeights & w) {
    const int64_t d = hp.d_model, p = hp.pred_hidden, j = hp.joint_hidden;
    // The joint's outputs are the predictor's vocabulary plus the extra ones: 1025 and 5 give
    // 1030. Widening the first operand makes the sum 64-bit.
    const int64_t n = int64_t{hp.pred_vocab} + hp.joint_extra_outputs;
    bind(w.pred_embed, kMatrixTypes, {p, hp.pred_vocab}, "pred.embed.weight");
    for (int l = 0; l < hp.pred_layers && bind.ok(); ++l) {
        ParakeetPredictor::LstmLayer & layer = w.pred_layers.emplace_back();
        // The four LSTM gates are stacked in one matrix, so p = 640 gives {640, 2560}. Wx takes p
        // inputs in every layer, which ties the embedding width to the hidden width.
        bind(layer.wx, kMatrixTypes, {p, 4 * p}, "pred.lstm.%d.Wx", l);
        bind(layer.wh, kMatrixTypes, {p, 4 * p}, "pred.lstm.%d.Wh", l);
        bind(layer.bias, kVectorTypes, {4 * p}, "pred.lstm.%d.bias", l);
    }
    bind(w.joint_enc_w, kMatrixTypes, {d, j}, "joint.enc.weight");
    bind(w.joint_enc_b, kVectorTypes, {j}, "joint.enc.bias");
    bind(w.joint_pred_w, kMatrixTypes, {p, j}, "joint.pred.weight");
    bind(w.joint_pred_b, kVectorTypes, {j}, "joint.pred.bias");
    bind(w.joint_out_w, kMatrixTypes, {j, n}, "joint.out.weight");
    bind(w.joint_out_b, kVectorTypes, {n}, "joint.out.bias");
}

void bind_speaker_kernels(Binder & bind, const ParakeetHParams & hp, ParakeetWeights & w) {
    const int64_t d = hp.d_model;
    for (int32_t layer : hp.spk_kernel_layers) {
        // Tested before emplace_back, so no further entry is added once a tensor has failed.
        if (!bind.ok()) return;
        ParakeetSpkKernel & k = w.spk_kernels.emplace_back();
        k.layer = layer;
        k.background = hp.add_bg_spk_kernel;
        bind(k.w0, kMatrixTypes, {d, d}, "enc.spk_kernel.%d.0.weight", layer);
        bind(k.b0, kVectorTypes, {d}, "enc.spk_kernel.%d.0.bias", layer);
        bind(k.w3, kMatrixTypes, {d, d}, "enc.spk_kernel.%d.3.weight", layer);
        bind(k.b3, kVectorTypes, {d}, "enc.spk_kernel.%d.3.bias", layer);
        // Without background kernels the bg_ pointers keep their null defaults; code that uses
        // them must go by k.background.
        if (!k.background) continue;
        bind(k.bg_w0, kMatrixTypes, {d, d}, "enc.bg_spk_kernel.%d.0.weight", layer);
        bind(k.bg_b0, kVectorTypes, {d}, "enc.bg_spk_kernel.%d.0.bias", layer);
        bind(k.bg_w3, kMatrixTypes, {d, d}, "enc.bg_spk_kernel.%d.3.weight", layer);
        bind(k.bg_b3, kVectorTypes, {d}, "enc.bg_spk_kernel.%d.3.bias", layer);
    }
}

}  // namespace

transcribe_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Drops whatever an earlier call bound, so the block and layer vectors start empty. A null
    // context returns before this and leaves w alone.
    w = ParakeetWeights{};
    Binder bind(ctx, "parakeet");
    const int64_t c = hp.subsampling_channels, d = hp.d_model;
    // The pre-encoder's projection takes channels times the remaining feature width, flattened:
    // 256 channels of width 10 make 2560 inputs.
    fast_conformer::bind_pre_encode(bind, w, c, c * subsampled_width(hp), d);
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.n_layers && bind.ok(); ++i) bind_block(bind, ctx, hp, i, w.blocks.emplace_back());

    if (bind.ok() && hp.head_kind == HEAD_CTC) bind_ctc(bind, ctx, hp, w);
    if (bind.ok() && hp.head_kind != HEAD_CTC) bind_transducer(bind, hp, w);
    if (hp.prompts) {
        // The first layer takes a frame with n_prompts further values beside it, 1024 + 128 = 1152
        // for instance, and the second returns to the frame width d.
        bind(w.prompt_w0, kMatrixTypes, {d + hp.n_prompts, hp.prompt_hidden}, "prompt.mlp.0.weight");
        bind(w.prompt_b0, kVectorTypes, {hp.prompt_hidden}, "prompt.mlp.0.bias");
        bind(w.prompt_w2, kMatrixTypes, {hp.prompt_hidden, d}, "prompt.mlp.2.weight");
        bind(w.prompt_b2, kVectorTypes, {d}, "prompt.mlp.2.bias");
    }
    if (hp.spk_kernels) bind_speaker_kernels(bind, hp, w);
    if (hp.has_vad) {
        const int64_t hv = hp.vad_hidden;
        bind(w.vad_proj_w, kConvTypes, {1, d, hv}, "vad.proj.weight");
        bind(w.vad_proj_b, kVectorTypes, {hv}, "vad.proj.bias");
        bind(w.vad_ctx_w, kConvTypes, {hp.vad_context_kernel, hv, hv}, "vad.ctx.weight");
        bind(w.vad_ctx_b, kVectorTypes, {hv}, "vad.ctx.bias");
        // The VAD head narrows to one output value per frame.
        bind(w.vad_out_w, kConvTypes, {1, hv, 1}, "vad.out.weight");
        bind(w.vad_out_b, kVectorTypes, {1}, "vad.out.bias");
    }
    // On an error w may be partly filled, with its last block or layer incomplete, and must not be
    // used.
    return bind.status();
}

}  // namespace transcribe::parakeet
