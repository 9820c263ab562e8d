/*
 * Describes the model's three passes as ggml graphs; nothing is computed here. The encoder's
 * cat_out has the layout the projector takes as enc_in, and the projector's output has the layout
 * the decoder takes as audio_in, each being a separate input tensor that the caller fills before
 * computing. The encoder's window ids and masses are what collapse_bpe_window_ids reads to form
 * the text half of the decoder's input. Each builder returns a struct whose `graph` stays null
 * when it gives up, so that pointer is the one to test: other fields may already be set.
 */
#include "arch/granite_speech_nar/graphs.h"

#include "blocks/granite_audio.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm.h"
#include "blocks/conformer.h"
#include "blocks/granite_block.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace transcribe::granite_nar {
namespace {

constexpr float kEncoderNormEps = 1e-5f;
// Node capacities, fixed when a graph is created. ggml aborts when a graph outgrows its capacity,
// so deeper models or more work per block may need larger figures.
constexpr int kEncoderNodes = 16384;
constexpr int kProjectorNodes = 4096;
constexpr int kDecoderNodes = 16384;
// Floor of the divisor in bpe_head. It equals the mass at or below which collapse_bpe_window_ids
// reads a window as blank, so a window whose division was floored never yields a token; change the
// two together.
constexpr float kMinWindowMass = 1e-9f;

// 450 over 200 gives 3. A divisor of 0 or less gives 0 instead of a division by zero.
int32_t ceil_div(int32_t a, int32_t b) { return b > 0 ? (a + b - 1) / b : 0; }

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The kernel as [K, 1, 1, C] over the time-major [T, 1, C, 1] activations.
ggml_tensor * direct_depthwise(const Graph & g, ggml_tensor * kernel, ggml_tensor * input) {
    ggml_context * ctx = g.ctx;
    const int64_t k = kernel->ne[0], c = kernel->ne[2], t = input->ne[0];
    // Stride 1 with (K - 1) / 2 frames of padding on both sides keeps the length for an odd
    // kernel: K 15 pads 7 and T stays T. An even kernel would give T - 1 frames.
    ggml_tensor * y = conformer::conv_2d_dw_direct_f32(g, ggml_reshape_4d(ctx, kernel, k, 1, 1, c),
                                                       ggml_reshape_4d(ctx, input, t, 1, c, 1), 1, 1,
                                                       static_cast<int>((k - 1) / 2), 0, 1, 1);
    return ggml_reshape_3d(ctx, ggml_cont(ctx, y), y->ne[0], c, 1);
}

// The block a layer_indices entry captures: from 1, from the end when
// negative, 0 the first; -1 when it names none.
int32_t capture_block(int32_t entry, int32_t layers) {
    // With 16 layers, 4 names block 3, -1 names block 15, and 17 or -17 names none.
    const int32_t l = entry > 0 ? entry - 1 : entry < 0 ? entry + layers : 0;
    return l >= 0 && l < layers ? l : -1;
}

// Argmax of each column of x [n, cols], a chunk of columns at a time.
std::vector<ggml_tensor *> argmax_chunks(ggml_context * ctx, ggml_tensor * x) {
    // The caller gets one id tensor per chunk in column order, the last one shorter when the
    // columns do not divide evenly, and has to join them itself.
    std::vector<ggml_tensor *> chunks;
    for (int64_t start = 0; start < x->ne[1]; start += k_argmax_chunk) {
        const int64_t n = std::min<int64_t>(k_argmax_chunk, x->ne[1] - start);
        ggml_tensor * ids = ggml_argmax(ctx, ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(start) * x->nb[1]));
        // Marked as an output so that the allocator does not reuse its memory before the host has
        // read it.
        ggml_set_output(ids);
        chunks.push_back(ids);
    }
    return chunks;
}

ggml_cgraph * new_graph(ggml_context * ctx, int nodes, const char * tag) {
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, static_cast<size_t>(nodes), false);
    if (graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
    return graph;
}

void expand_outputs(ggml_cgraph * graph, std::initializer_list<ggml_tensor *> outputs,
                    const std::vector<ggml_tensor *> & chunks) {
    // Null entries are skipped, so callers can list optional outputs such as the window mass
    // without testing them.
    for (ggml_tensor * t : outputs)
        if (t != nullptr) {
            ggml_set_output(t);
            ggml_build_forward_expand(graph, t);
        }
    for (ggml_tensor * t : chunks) ggml_build_forward_expand(graph, t);
}

// Dumped stages are expanded too, since one that feeds no output would otherwise not be computed.
// The list is moved out of g, so this has to follow the last g.stage call.
void expand_dumps(ggml_cgraph * graph, Graph & g, std::vector<DumpStage> & dumps) {
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(graph, d.tensor);
    dumps = std::move(g.dumped);
}

// Mass-weighted mean of each window of Wb frames, and the BPE class of each.
void bpe_head(Graph & g, ggml_tensor * x, ggml_tensor * blank, const GraniteNarWeights & w, int32_t wb,
              EncoderGraph & out) {
    ggml_context * ctx = g.ctx;
    const int64_t e = x->ne[0], t = x->ne[1];
    // Ten frames in windows of 4 make 3 windows and 2 frames of padding.
    const int32_t nbw = ceil_div(static_cast<int32_t>(t), wb);
    const int64_t pad = int64_t{nbw} * wb - t;
    // The weight of a frame is its probability of not being blank.
    ggml_tensor * m = ggml_scale_bias(ctx, blank, -1.0f, 1.0f);
    if (pad > 0) {
        // Padding has mass 0, so it adds nothing to the sum or the mean of the last window.
        m = ggml_pad(ctx, m, static_cast<int>(pad), 0, 0, 0);
        x = ggml_pad(ctx, x, 0, static_cast<int>(pad), 0, 0);
    }
    m = ggml_reshape_2d(ctx, m, wb, nbw);
    out.window_mass = ggml_sum_rows(ctx, m);  // [1, nbw]
    ggml_set_name(out.window_mass, "enc.bpe_window_mass");
    // Weights in a window sum to 1: blank probabilities 0.9, 0.5, 1 and 1 give masses 0.1, 0.5, 0
    // and 0, a sum of 0.6, and weights 1/6, 5/6, 0 and 0. The clamp keeps an all-blank window from
    // dividing 0 by 0.
    ggml_tensor * weights = ggml_div(ctx, m, ggml_clamp(ctx, out.window_mass, kMinWindowMass, FLT_MAX));
    // ggml_mul_mat sums over the first dimension, so the frames of a window are moved there, [Wb,
    // E, nbw]; the product with the weights is then the weighted mean.
    ggml_tensor * frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, e, wb, nbw), 1, 0, 2, 3));
    ggml_tensor * pooled = ggml_mul_mat(ctx, frames, ggml_reshape_3d(ctx, weights, wb, 1, nbw));  // [E, 1, nbw]
    pooled = g.stage(ggml_reshape_2d(ctx, pooled, e, nbw), "enc.bpe_pooled");
    out.bpe_ids = argmax_chunks(ctx, g.linear(w.bpe_w, pooled, w.bpe_b));
    out.n_windows = nbw;
}

// Bidirectional attention of one decoder block over every position, then
// the gated feed-forward; both branches scaled before their residual adds.
ggml_tensor * decoder_block(const Graph & g, ggml_tensor * x, const causal_lm::BlockView & b,
                            const causal_lm::BlockParams & p, ggml_tensor * positions, bool flash) {
    ggml_context * ctx = g.ctx;
    const int64_t dh = p.head_dim, n = x->ne[1];
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), b.attn_norm_w);
    // The rotation comes before the permute because ggml_rope_ext takes one position per entry of
    // the third dimension, which is the sequence until the heads are moved there.
    const auto heads = [&](ggml_tensor * weight, int64_t count, bool rotate) {  // [Dh, T, heads]
        ggml_tensor * y = ggml_reshape_3d(ctx, g.matmul(weight, h), dh, count, n);
        if (rotate)
            y = ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(dh), GGML_ROPE_TYPE_NEOX,
                              p.rope_n_ctx_orig, p.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return ggml_permute(ctx, y, 0, 2, 1, 3);
    };
    ggml_tensor * q = heads(b.q_w, p.n_heads, true);
    ggml_tensor * k = heads(b.k_w, p.n_kv_heads, true);
    ggml_tensor * v = heads(b.v_w, p.n_kv_heads, false);
    ggml_tensor * attn;  // [Dh, heads, T]
    // Both branches pass a null mask, which is what makes the attention bidirectional, and both
    // scale the scores by p.attn_scale. They also end in the same layout, so the merge below
    // serves either.
    if (flash) {
        // ggml_flash_attn_ext takes keys and values here as contiguous copies, since heads returns
        // permuted views.
        attn = ggml_flash_attn_ext(ctx, q, ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, p.attn_scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(attn, GGML_PREC_F32);
    } else {
        // Query head j reads key/value head j / (Hq / Hk) through the product's broadcast.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, p.attn_scale, 0.0f);
        // Values are transposed so that the product sums over the key positions, the first
        // dimension of probs.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, Dh, Hk]
        attn = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);
    }
    // The manual branch ends in a permuted view, which has to be made contiguous before the heads
    // can be joined by a reshape.
    ggml_tensor * merged = ggml_reshape_2d(ctx, ggml_cont(ctx, attn), dh * p.n_heads, n);
    ggml_tensor * y = ggml_add(ctx, x, ggml_scale(ctx, g.matmul(b.o_w, merged), p.branch_scale));
    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, y, p.rms_eps), b.ffn_norm_w);
    // One matrix yields gate and values together: ggml_swiglu splits its output in half along the
    // first dimension, so gate_up_w is twice as wide as down_w's input.
    f = ggml_swiglu(ctx, g.matmul(b.gate_up_w, f));
    return ggml_add(ctx, y, ggml_scale(ctx, g.matmul(b.down_w, f), p.branch_scale));
}

}  // namespace

std::vector<int32_t> precompute_pos_rows(int32_t block, int32_t max_pos) { return granite_block::pos_rows(block, max_pos); }

std::vector<float> precompute_last_block_mask(int32_t block, int32_t r) {
    return granite_block::last_block_mask(block, r);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                 int32_t T) {
    EncoderGraph out;
    const int32_t layers = hp.enc_n_layers, c = hp.enc_context_size;
    // The block count is compared with the hyperparameters because the loop below indexes
    // enc_blocks up to `layers`.
    if (ctx == nullptr || T < 1 || c < 1 || w.enc_blocks.size() != static_cast<size_t>(layers)) return out;
    out.n_blocks = ceil_div(T, c);
    // With T 450 and blocks of 200 there are 3 blocks, and the last holds 50 real frames. When T
    // divides evenly this is the full block size, not 0.
    out.last_block = T - c * (out.n_blocks - 1);
    Graph g(ctx, kEncoderNormEps, debug::enabled());
    out.mel_in = g.input(GGML_TYPE_F32, "enc.mel_in", hp.enc_input_dim, T);
    // One row for each relative offset inside a block, from -(c - 1) to c - 1.
    out.pos_rows = g.input(GGML_TYPE_I32, "enc.pos_rows", 2 * int64_t{c} - 1);
    out.mask = g.input(GGML_TYPE_F32, "enc.last_block_mask", c, c, 1, out.n_blocks);
    // Fills the last block up, 150 columns for 450 frames in blocks of 200. With nothing to fill
    // the tensor is not created, so the caller has to test for null before writing zeros to it.
    if (int64_t{out.n_blocks} * c > T)
        out.zero_pad = g.input(GGML_TYPE_F32, "enc.zero_pad", hp.enc_hidden, int64_t{out.n_blocks} * c - T);
    const granite_block::AttnInputs attn{out.pos_rows, out.mask, out.zero_pad, c, out.n_blocks, T};
    const granite_block::BlockShape shape = granite_block::block_shape(hp);

    // One place per layer_indices entry, in the order given. Two entries that name the same block
    // both get its output.
    std::vector<ggml_tensor *> captured(hp.layer_indices.size(), nullptr);
    ggml_tensor * x = g.stage(g.linear(w.input_w, out.mel_in, w.input_b), "enc.input_linear.out");
    char name[64];
    for (int32_t l = 0; l < layers; ++l) {
        granite_block::BlockStages inner;
        x = granite_block::build_block(g, x, w.enc_blocks[static_cast<size_t>(l)], shape, attn, direct_depthwise,
                                       &inner);
        if (x == nullptr) return out;
        if (l == 0) {
            g.stage(inner.post_ff1, "enc.block.0.post_ff1");
            g.stage(inner.post_attn, "enc.block.0.post_attn");
            g.stage(inner.post_conv, "enc.block.0.post_conv");
            g.stage(inner.post_ff2, "enc.block.0.post_ff2");
        }
        // Staged before the feedback below, so for block layers / 2 - 1 the dump holds the stream
        // without it, while a capture of that block includes it.
        if (l == 0 || l == layers / 2 - 1 || l == layers / 2 || l == layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", l);
            g.stage(x, name);
        }
        // Of 16 blocks this runs after block 7. With a single block layers / 2 is 0 and it never
        // runs, which leaves blank_probs null and the BPE head out.
        if (l + 1 == layers / 2) {
            // The character distribution of every frame, fed back into the stream.
            out.ctc_logits = g.stage(g.linear(w.ctc_w, x, w.ctc_b), "enc.ctc_logits");
            ggml_tensor * classes = ggml_soft_max(ctx, out.ctc_logits);
            // Takes class 0 of each frame as the blank of the character layer, whatever
            // bpe_blank_id says about the BPE head. The view skips from column to column, so it is
            // copied before the reshape.
            out.blank_probs = ggml_reshape_1d(ctx, ggml_cont(ctx, ggml_view_2d(ctx, classes, 1, T, classes->nb[1], 0)), T);
            ggml_set_name(out.blank_probs, "enc.mid_blank_probs");
            // The class probabilities are fed back, not the logits.
            x = ggml_add(ctx, x, g.linear(w.bypass_w, classes, w.bypass_b));
        }
        for (size_t i = 0; i < captured.size(); ++i)
            if (capture_block(hp.layer_indices[i], layers) == l) captured[i] = x;
    }
    // Joined along the feature dimension in layer_indices order. The projector cuts the result
    // apart by position, so that order decides which layer norm a layer meets.
    for (size_t i = 0; i < captured.size(); ++i) {
        if (captured[i] != nullptr) {
            out.cat_out = out.cat_out == nullptr ? captured[i] : ggml_concat(ctx, out.cat_out, captured[i], 0);
            continue;
        }
        // An index that names no block ends the build here with `graph` still null.
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[i]);
        out.cat_out = nullptr;
        return out;
    }
    if (out.cat_out == nullptr) return out;
    if (captured.size() == 1) out.cat_out = ggml_cont(ctx, out.cat_out);  // its own node, named apart from the block
    ggml_set_name(out.cat_out, "enc.cat_out");
    if (w.bpe_w != nullptr && out.blank_probs != nullptr && hp.bpe_pool_window >= 1)
        bpe_head(g, x, out.blank_probs, w, hp.bpe_pool_window, out);

    out.graph = new_graph(ctx, kEncoderNodes, "granite_nar encoder");
    if (out.graph == nullptr) return out;
    expand_outputs(out.graph, {out.cat_out, out.ctc_logits, out.blank_probs, out.window_mass}, out.bpe_ids);
    expand_dumps(out.graph, g, out.dumps);
    return out;
}

ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                     int32_t T) {
    ProjectorGraph out;
    // Checked first because the head width below is an exact division of the hidden size.
    if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
                hp.prj_n_heads);
        return out;
    }
    const int32_t b = hp.prj_block_size, dr = hp.prj_downsample_rate;
    if (ctx == nullptr || T < 1 || b < 1 || dr < 1) return out;
    const int64_t qd = hp.prj_hidden, ep = hp.prj_encoder_dim, ne = hp.prj_num_encoder_layers;
    // With T 100, B 15 and Dr 5 there are 7 windows of 3 queries, 5 padded frames and 21
    // embeddings. B has to be a multiple of Dr, or the reshape into runs does not match in size
    // and ggml aborts.
    const int32_t nw = ceil_div(T, b), q = b / dr, pad = nw * b - T;
    Graph g(ctx, hp.prj_layernorm_eps, debug::enabled());
    out.enc_in = g.input(GGML_TYPE_F32, "proj.enc_in", ep * ne, T);

    ggml_tensor * normed = nullptr;
    for (int64_t i = 0; i < ne; ++i) {
        // Cuts layer i out of the joined features. The offset counts F32 values, and the strided
        // view is copied before the norm with that layer's own weights.
        ggml_tensor * layer = ggml_cont(ctx, ggml_view_2d(ctx, out.enc_in, ep, T, out.enc_in->nb[1],
                                                          static_cast<size_t>(i * ep) * sizeof(float)));
        layer = g.norm(layer, w.layer_norm_w[static_cast<size_t>(i)], w.layer_norm_b[static_cast<size_t>(i)]);
        normed = normed == nullptr ? layer : ggml_concat(ctx, normed, layer, 0);
    }
    ggml_tensor * y = ggml_gelu(ctx, g.linear(w.layer_proj_w, normed, w.layer_proj_b));  // [Q, T]
    // Padded frames are zeros but not masked: they count in the means below and serve as keys once
    // the window positions are added.
    if (pad > 0) y = ggml_pad(ctx, y, 0, pad, 0, 0);
    ggml_tensor * windows = ggml_reshape_3d(ctx, y, qd, b, nw);
    ggml_tensor * keys = ggml_add(ctx, windows, as_f32(ctx, w.window_positions));
    // The mean of each run of Dr frames, plus the learned queries.
    ggml_tensor * runs = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, windows, qd, dr, q, nw), 1, 0, 2, 3));
    ggml_tensor * u = ggml_reshape_3d(ctx, ggml_mean(ctx, runs), qd, q, nw);
    u = ggml_add(ctx, u, as_f32(ctx, w.query));
    const int heads = hp.prj_n_heads, head_dim = static_cast<int>(qd / heads);
    // Windows stay in a dimension of their own, so the queries of one window attend to the B
    // frames of that window alone. The blocks refine u in turn, while the keys are the same tensor
    // for all of them.
    for (const GraniteNarProjBlock & blk : w.proj_blocks) {
        ggml_tensor * n1 = g.norm(u, blk.norm_attn_w, blk.norm_attn_b);
        ggml_tensor * a = granite::qformer_attn(ctx, g.linear(blk.q_w, n1, blk.q_b), g.linear(blk.k_w, keys, blk.k_b),
                                                g.linear(blk.v_w, keys, blk.v_b), heads, head_dim);
        ggml_tensor * u1 = ggml_add(ctx, u, g.linear(blk.o_w, a, blk.o_b));
        ggml_tensor * f = g.linear(blk.fc1_w, g.norm(u1, blk.norm_ffn_w, blk.norm_ffn_b), blk.fc1_b);
        u = ggml_add(ctx, u1, g.linear(blk.fc2_w, ggml_silu(ctx, f), blk.fc2_b));
    }
    out.qformer_out = g.stage(u, "proj.qformer.out", "projector");
    // Windows are laid end to end in time order: with 3 queries each, embedding 7 is query 1 of
    // window 2.
    ggml_tensor * flat = ggml_reshape_2d(ctx, g.norm(u, w.out_norm_w, w.out_norm_b), qd, int64_t{nw} * q);
    out.output = g.stage(g.linear(w.out_linear_w, flat, w.out_linear_b), "proj.out", "projector");
    out.graph = new_graph(ctx, kProjectorNodes, "granite_nar projector");
    if (out.graph == nullptr) return out;
    expand_outputs(out.graph, {out.output}, {});
    expand_dumps(out.graph, g, out.dumps);
    // Set last, so the counts keep their defaults when the graph could not be made.
    out.n_windows = nw;
    out.n_tokens = nw * q;
    return out;
}

DecoderGraph build_forward_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                 int32_t n_audio, int32_t n_text, bool flash, bool logits) {
    DecoderGraph out;
    if (ctx == nullptr || n_audio < 1 || n_text < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return out;
    }
    ggml_cgraph * graph = new_graph(ctx, kDecoderNodes, "granite_nar decoder");
    if (graph == nullptr) return out;
    causal_lm::BlockParams p =
        causal_lm::block_params(decoder_shape(hp), hp.dec_max_positions, hp.dec_rms_norm_eps, hp.dec_rope_theta);
    // The model's own multiplier takes the place of the scale from block_params; both attention
    // branches read it from here.
    p.attn_scale = hp.attention_multiplier;
    p.branch_scale = hp.residual_multiplier;
    const int64_t h = hp.dec_hidden, n = int64_t{n_audio} + n_text;
    Graph g(ctx, hp.dec_rms_norm_eps, debug::enabled());
    out.audio_in = g.input(GGML_TYPE_F32, "dec.audio_in", h, n_audio);
    out.text_ids = g.input(GGML_TYPE_I32, "dec.text_ids", n_text);
    // Audio and text share one run of positions, n_audio + n_text long.
    out.positions = g.input(GGML_TYPE_I32, "dec.positions", n);
    ggml_tensor * text = as_f32(ctx, ggml_get_rows(ctx, w.decoder.token_embd, out.text_ids));
    ggml_tensor * x = g.stage(ggml_concat(ctx, out.audio_in, text, 1), "dec.flat_embeds", "decoder");
    // Applied after the join, so the audio embeddings are multiplied just as the token embeddings
    // are. The dump above shows them before it.
    x = ggml_scale(ctx, x, hp.embedding_multiplier);
    for (const causal_lm::DecoderBlock & blk : w.decoder.blocks)
        x = decoder_block(g, x, causal_lm::block_view(blk), p, out.positions, flash);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.decoder.output_norm);
    // Audio positions serve as context and are not scored. With 21 audio embeddings and 9 text
    // slots the view covers columns 21 to 29, which spares the product with the whole vocabulary
    // for the rest.
    ggml_tensor * r = ggml_view_2d(ctx, x, h, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]);
    ggml_tensor * scores = g.matmul(w.decoder.token_embd, r);
    // The caller gets either `logits` or `ids`, and the other stays empty. The id branch leaves
    // the scaling out, since dividing a column by one positive number does not move its largest
    // entry.
    if (logits) {
        if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) scores = ggml_scale(ctx, scores, 1.0f / hp.logits_scaling);
        out.logits = g.stage(scores, "dec.text_logits", "decoder");
        expand_outputs(graph, {out.logits}, {});
    } else {
        out.ids = argmax_chunks(ctx, scores);
        expand_outputs(graph, {}, out.ids);
    }
    expand_dumps(graph, g, out.dumps);
    // Assigned once everything has been expanded, so a non-null graph here is a complete one.
    out.graph = graph;
    out.n_audio = n_audio;
    out.n_text = n_text;
    return out;
}

}  // namespace transcribe::granite_nar
