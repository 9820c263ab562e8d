/*
 * Describes the whole MedASR network as one ggml graph; tensor data is neither loaded nor computed
 * here. build_encoder_graph checks its arguments, declares the input tensors, then passes the mel
 * rows through subsample and the layer loop to the CTC projection. The positions, the folded batch
 * norm and the optional padding masks are graph inputs too, so the caller fills them as well as
 * the mel rows before computing. The weights must be bound and their batch norm folded beforehand.
 * A failed build shows as a null graph in the returned EncoderBuild.
 */
#include "arch/medasr/encoder.h"

#include "base/dump.h"
#include "base/env.h"
#include "base/graph.h"
#include "base/log.h"
#include "blocks/conformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::medasr {
namespace {

constexpr int64_t kMinGraphNodes = 8192;

// Callers go on from the returned tensor, so a marked stage stays in the main path of the graph.
ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// t scaled by w; a weight of 1 adds no node.
ggml_tensor * weighted(ggml_context * ctx, ggml_tensor * t, float w) { return w != 1.0f ? ggml_scale(ctx, t, w) : t; }

// Pre-norm feed-forward: the norm applies to the module's input, while the residual takes x as it
// came. With weights 1 and 0.5 the result is x + 0.5 f, and just one scale node is added.
ggml_tensor * feed_forward(const Graph & g, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * up, ggml_tensor * down,
                           const MedAsrHParams & hp) {
    ggml_tensor * f = g.matmul(down, ggml_silu(g.ctx, g.matmul(up, g.norm(x, norm_w, nullptr))));
    return ggml_add(g.ctx, weighted(g.ctx, x, hp.ff_residual_w0), weighted(g.ctx, f, hp.ff_residual_w1));
}

// Rotary self-attention without the residual: flash attention for unpadded
// batches, an explicit softmax with the key mask otherwise.
ggml_tensor * attention(const Graph & g, ggml_tensor * x, const MedAsrBlock & b, const MedAsrHParams & hp,
                        ggml_tensor * positions, ggml_tensor * key_mask, bool flash) {
    ggml_context * ctx = g.ctx;
    // The reshapes below need dh * heads == d, which check_shape in hparams.cpp guarantees.
    const int64_t d = hp.hidden, heads = hp.n_heads, dh = d / heads, t = x->ne[1], batch = x->ne[2];
    ggml_tensor * a = g.norm(x, b.norm_attn_w, nullptr);
    const auto project = [&](ggml_tensor * w, bool rotate) {
        // The split gives [Dh, H, T, B]. ggml's rope matches positions against axis 2, so the
        // rotation has to come before the permute that moves time to axis 1.
        ggml_tensor * y = ggml_reshape_4d(ctx, g.matmul(w, a), dh, heads, t, batch);
        if (rotate)
            y = ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(dh), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                              hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [Dh, T, H, B]
    };
    ggml_tensor * q = project(b.attn_q_w, true);
    ggml_tensor * k = project(b.attn_k_w, true);
    ggml_tensor * v = project(b.attn_v_w, false);
    // For a head size of 64 this is 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ggml_tensor * o;
    if (flash) {
        // No mask is passed here, so the caller must not ask for flash when there is padding to
        // hide.
        o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [Dh, H, T, B]
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
        // The mask is added before the softmax applies its scale, so -1e30 shrinks too, to
        // -1.25e29 at a scale of 1/8, which still gives a probability of zero. Its shape
        // broadcasts over queries and heads: padded keys are hidden, but padded queries still
        // produce output.
        if (key_mask) scores = ggml_add(ctx, scores, key_mask);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over axis 0 of both operands, so the values need time first. The
        // product is [Dh, T_q, H, B], and the permute after it gives the same layout as the flash
        // branch.
        ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, Dh, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
    }
    return g.matmul(b.attn_o_w, ggml_reshape_3d(ctx, o, d, t, batch));
}

// The two valid strided convolutions and the dense layers around them.
void subsample(const Graph & g, const MedAsrWeights & w, const MedAsrHParams & hp, int32_t t_mel, int32_t batch,
               EncoderBuild & out) {
    ggml_context * ctx = g.ctx;
    const auto relu_conv = [&](ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * in) {
        // No padding, so the output length follows the step in encoder_frames. The positions and
        // masks are sized by that function; a change to one needs the same change to the other.
        ggml_tensor * y = conformer::conv_1d_f32(g, kernel, in, hp.sub_stride, 0, 1);  // [T', C, B]
        // As [1, C] the bias broadcasts over time and batch.
        return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias))));
    };
    ggml_tensor * x = ggml_reshape_3d(ctx, out.input, hp.num_mels, t_mel, batch);
    out.dense0 = named(ggml_relu(ctx, g.linear(w.dense0_w, x, w.dense0_b)), "enc.subsampling.dense_0.out");
    // The convolution slides along axis 0, so time moves there from axis 1.
    ggml_tensor * h = ggml_cont(ctx, ggml_permute(ctx, out.dense0, 1, 0, 2, 3));  // [T_mel, d, B]
    out.conv0 = named(relu_conv(w.conv0_w, w.conv0_b, h), "enc.subsampling.conv_0.out");
    out.conv1 = named(relu_conv(w.conv1_w, w.conv1_b, out.conv0), "enc.subsampling.conv_1.out");
    ggml_tensor * c1 = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, out.conv1, out.conv1->ne[0],
                                                                        hp.sub_channels, batch),
                                                   1, 0, 2, 3));  // [S, T_enc, B]
    ggml_tensor * dense1 = w.dense1_w;
    // Weights of other types are expanded to F32 by a graph node; F32 and F16 are used as stored.
    if (dense1->type != GGML_TYPE_F32 && dense1->type != GGML_TYPE_F16) dense1 = ggml_cast(ctx, dense1, GGML_TYPE_F32);
    out.subsampling = named(g.linear(dense1, c1, w.dense1_b), "enc.subsampling.out");
}

}  // namespace

// Counts 128 nodes per layer, plus four layers' worth for the stages around them. The floor holds
// up to 60 layers, where 128 * 64 is exactly 8192; 61 layers give 8320.
int graph_nodes(const MedAsrHParams & hp) {
    return static_cast<int>(std::max<int64_t>(kMinGraphNodes, 128 * (int64_t{hp.n_layers} + 4)));
}

EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int32_t T_mel,
                                 const char * backend_name, int32_t batch_size, bool masks) {
    EncoderBuild out;
    if (ctx == nullptr || T_mel <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                T_mel);
        return out;
    }
    const int32_t t_enc = encoder_frames(hp, T_mel);
    if (t_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: %d mel frames give no encoder frame (at least %d needed)", T_mel,
                fewest_mel_frames(hp));
        return out;
    }
    // The layer loop indexes the blocks by n_layers, and fuse_batch_norm fills bn_scale, so a
    // model with layers that are bound but not yet folded gets no graph.
    if (w.blocks.size() != static_cast<size_t>(hp.n_layers) || w.bn_scale.size() != w.blocks.size()) return out;
    const int64_t batch = std::max(1, batch_size), d = hp.hidden;
    Graph g(ctx, hp.layer_norm_eps);
    out.input = named(g.input(GGML_TYPE_F32, "mel.in", hp.num_mels, T_mel, 1, batch), "mel.in");
    const bool direct_pw = conformer::detect_direct_pw(backend_name);
    subsample(g, w, hp, T_mel, static_cast<int32_t>(batch), out);

    out.positions = g.input(GGML_TYPE_I32, "enc.positions", t_enc);
    // A batch of one has no padding and gets no masks, whatever the flag says. The null pointers
    // tell the caller that there is nothing to fill.
    if (batch > 1 && masks) {
        out.attn_pad_mask = g.input(GGML_TYPE_F32, "enc.attn_pad_mask", t_enc, 1, 1, batch);
        out.conv_pad_mask = g.input(GGML_TYPE_F32, "enc.conv_pad_mask", t_enc, 1, batch, 1);
    }
    char name[64];
    // The folded values live in host vectors, not in weight tensors, so they enter as one pair of
    // inputs per layer.
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", i);
        out.bn_scale.push_back(g.input(GGML_TYPE_F32, name, d));
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", i);
        out.bn_shift.push_back(g.input(GGML_TYPE_F32, name, d));
    }
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    // Masked batches take the explicit softmax even if the environment asks for flash.
    flash = flash && out.attn_pad_mask == nullptr;

    conformer::BlockParams conv;
    conv.d_model = static_cast<int32_t>(d);
    conv.n_heads = hp.n_heads;
    conv.kernel_size = hp.conv_kernel;
    conv.direct_pw = direct_pw;
    conv.direct_dw = true;
    // The two pads add up to kernel - 1, which keeps the frame count so that the residual can be
    // added. A kernel of 32 gets 15 on the left and 16 on the right; an odd kernel of 9 gets 4 and
    // 4.
    conv.conv_pad_left = (hp.conv_kernel - 1) / 2;
    conv.conv_pad_right = hp.conv_kernel - 1 - conv.conv_pad_left;
    conv.conv_frame_mask = out.conv_pad_mask;

    ggml_tensor * x = out.subsampling;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const MedAsrBlock & b = w.blocks[static_cast<size_t>(i)];
        const bool first = i == 0;
        x = feed_forward(g, x, b.norm_ff1_w, b.ff1_up_w, b.ff1_down_w, hp);
        if (first) out.post_ff1 = named(x, "enc.block.0.post_ff1");
        // This residual is a plain sum; the feed-forward and convolution residuals carry weights.
        x = ggml_add(ctx, x, attention(g, x, b, hp, out.positions, out.attn_pad_mask, flash));
        if (first) out.post_attn = named(x, "enc.block.0.post_attn");
        conformer::BlockView view{};
        view.pw1_w = b.conv_pw1_w;
        view.dw_w = b.conv_dw_w;
        view.pw2_w = b.conv_pw2_w;
        view.bn_scale = out.bn_scale[static_cast<size_t>(i)];
        view.bn_shift = out.bn_shift[static_cast<size_t>(i)];
        ggml_tensor * c = conformer::conv_module(g, g.norm(x, b.norm_conv_w, nullptr), view, conv);
        x = ggml_add(ctx, weighted(ctx, x, hp.conv_residual_w0), weighted(ctx, c, hp.conv_residual_w1));
        if (first) out.post_conv = named(x, "enc.block.0.post_conv");
        x = feed_forward(g, x, b.norm_ff2_w, b.ff2_up_w, b.ff2_down_w, hp);
        if (first) out.post_ff2 = named(x, "enc.block.0.post_ff2");
        x = g.norm(x, b.norm_post_w, nullptr);
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        out.layer_out.push_back(named(x, name));
    }
    out.out_norm = named(g.norm(x, w.out_norm_w, nullptr), "enc.out_norm.out");
    // The projection is stored as a convolution kernel of width one, [1, d, V]. Dropping the unit
    // axis makes it a matrix without copying data.
    ggml_tensor * ctc = ggml_reshape_2d(ctx, w.ctc_w, d, hp.vocab_size);
    out.scores = g.linear(ctc, out.out_norm, w.ctc_b);
    ggml_set_name(out.scores, "enc.ctc_logits.raw");
    // Marking it as an output keeps the graph allocator from reusing its memory before the host
    // has read it.
    ggml_set_output(out.scores);
    out.output = out.scores;
    out.scores_time = named(ggml_cont(ctx, ggml_transpose(ctx, out.scores)), "enc.ctc_logits");
    ggml_set_output(out.scores_time);
    out.graph = ggml_new_graph_custom(ctx, static_cast<size_t>(graph_nodes(hp)), false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return out;
    }
    // Expanding the scores pulls in the network behind them; the second call adds just the
    // transposed copy.
    ggml_build_forward_expand(out.graph, out.scores);
    ggml_build_forward_expand(out.graph, out.scores_time);
    return out;
}

}  // namespace transcribe::medasr
