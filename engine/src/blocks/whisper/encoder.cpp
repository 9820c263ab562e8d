// The encoder: two convolutions (the second of stride 2), the position table,
// pre-norm attention blocks and the final norm.
#include "blocks/whisper/encoder.h"

#include "base/dump.h"
#include "base/log.h"
#include "base/tiled_attention.h"
#include "blocks/conformer.h"
#include "blocks/whisper/layers.h"

#include <cmath>
#include <string>

namespace transcribe::whisper {
namespace {

// Capacity of the graph. A ggml graph does not grow, so the nodes of all blocks together have to
// fit.
constexpr int kEncoderNodes = 8192;

// [T, C_in] through a kernel-3 convolution and GELU, back to [D, T_out].
ggml_tensor * conv_gelu(const Graph & g, ggml_tensor * x_tc, ggml_tensor * w, ggml_tensor * b, int stride) {
    ggml_context * ctx = g.ctx;
    // With kernel 3 and padding 1, stride 1 keeps the length and stride 2 halves an even one: 3000
    // frames become (3000 + 2 - 3) / 2 + 1 = 1500 in integer division.
    ggml_tensor * y = conformer::conv_1d_f32(g, w, x_tc, stride, 1, 1);  // [T_out, D]
    // The bias becomes [1, D] so that the addition broadcasts it over time, the first dimension
    // here.
    y = ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, b->ne[0], 1, 1)));
    // A transpose in ggml is only a view with swapped strides; ggml_cont lays the values out
    // contiguously again.
    return ggml_cont(ctx, ggml_transpose(ctx, y));
}

// Self-attention of the block's projections [D, T]: our tiled kernel takes
// the heads where they lie, ggml's wants them permuted.
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                             bool tiled, bool flash) {
    if (!tiled)
        return layers::attend(ctx, layers::heads(ctx, q, n_heads, true), layers::heads(ctx, k, n_heads, true),
                              layers::heads(ctx, v, n_heads, true), nullptr, flash);
    // d must be a multiple of n_heads for the reshape to hold, which the hyperparameter check
    // ensures. With d = 1280 and 20 heads, hd is 64 and the scale 0.125.
    const int64_t d = q->ne[0], t = q->ne[1], hd = d / n_heads;
    const auto split = [&](ggml_tensor * x) { return ggml_reshape_3d(ctx, x, hd, n_heads, t); };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // No mask is passed, so each frame attends to the whole input. The heads are still side by
    // side in the result, and a plain reshape joins them to [D, T].
    return ggml_reshape_2d(ctx, tiled_attention(ctx, split(q), split(k), split(v), nullptr, scale), d, t);
}

ggml_tensor * encoder_block(const Graph & g, ggml_tensor * x, const WhisperEncBlock & b, int n_heads, bool tiled,
                            bool flash) {
    ggml_context * ctx = g.ctx;
    ggml_tensor * h = g.norm(x, b.norm_attn_w, b.norm_attn_b);
    // Whisper's key projection has no bias, hence matmul for k but linear for q and v.
    ggml_tensor * a = self_attention(ctx, g.linear(b.attn_q_w, h, b.attn_q_b), g.matmul(b.attn_k_w, h),
                                     g.linear(b.attn_v_w, h, b.attn_v_b), n_heads, tiled, flash);
    // The residual adds the block's input from before the norm.
    x = ggml_add(ctx, x, g.linear(b.attn_out_w, a, b.attn_out_b));
    return layers::feed_forward(g, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
}

}  // namespace

WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash) {
    WhisperEncoderGraph r;
    // The argument checks come before the first node is added, so a refused call leaves the
    // context as it was.
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return r;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return r;
    }
    const int t_enc = n_mel_frames / 2;
    // Beyond this the view into the position table below would reach past its last row.
    if (t_enc > hp.max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t_enc,
                hp.max_source_positions);
        return r;
    }
    Graph g = layers::graph(ctx, w, debug::enabled());
    r.mel_in = g.input(GGML_TYPE_F32, "enc.mel.in", hp.num_mel_bins, n_mel_frames);
    g.stage(r.mel_in, "enc.mel.in");
    // The mel input keeps the values of a frame together, while the convolution runs along the
    // first dimension, so time has to come first.
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [frames, M]
    r.conv1_out = g.stage(conv_gelu(g, x, w.conv0_w, w.conv0_b, 1), "enc.conv1.out");
    x = ggml_cont(ctx, ggml_transpose(ctx, r.conv1_out));
    r.conv2_out = g.stage(conv_gelu(g, x, w.conv1_w, w.conv1_b, 2), "enc.conv2.out");

    // A view even of the whole table, so that naming the stage leaves the weight's name alone.
    ggml_tensor * pos = w.enc_pos_emb;
    // Shorter inputs use the first t_enc positions: the view starts at offset 0 and keeps the
    // table's own row stride.
    r.pos_emb = g.stage(ggml_view_2d(ctx, pos, pos->ne[0], t_enc, pos->nb[1], 0), "enc.pos_emb");
    x = r.embed_out = g.stage(ggml_add(ctx, r.conv2_out, r.pos_emb), "enc.embed.out");

    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        x = g.stage(encoder_block(g, x, w.enc_blocks[i], hp.enc_n_heads, w.tiled_attention, flash), name.c_str());
        r.block_outs.push_back(x);
    }
    if (!r.block_outs.empty()) {
        r.first_block_out = r.block_outs.front();
        r.last_block_out = r.block_outs.back();
    }
    r.out = r.final = g.stage(g.norm(x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    // Marked before the graph is allocated, so that the allocator does not reuse the result's
    // memory for a later node.
    ggml_set_output(r.out);
    r.graph = layers::new_graph(ctx, kEncoderNodes, "whisper encoder");
    // Walks back from the result and adds the tensors it depends on.
    if (r.graph != nullptr) ggml_build_forward_expand(r.graph, r.out);
    return r;
}

void dump_encoder_stages(const WhisperEncoderGraph & g, bool numbered_blocks) {
    // A record without a graph may hold null tensors; past this test final is set, as the builder
    // makes the graph last.
    if (!debug::enabled() || g.graph == nullptr) return;
    const std::pair<const ggml_tensor *, const char *> stages[] = {
        {g.mel_in, "encoder.mel"},
        {g.conv1_out, "encoder.conv1"},
        {g.conv2_out, "encoder.conv2"},
        {numbered_blocks ? g.pos_emb : nullptr, "encoder.pos_emb"},
        {g.embed_out, "encoder.embed"},
    };
    // Null entries are skipped, which is how the position table is left out of the classifier's
    // list.
    for (const auto & [t, stage] : stages) {
        if (t != nullptr) debug::dump_tensor(t->name, t, stage);
    }
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        const std::string stage = numbered_blocks ? "encoder.block" + std::to_string(i) + ".out" : "encoder.block";
        debug::dump_tensor(g.block_outs[i]->name, g.block_outs[i], stage.c_str());
    }
    debug::dump_tensor(g.final->name, g.final, "encoder.final");
}

}  // namespace transcribe::whisper
