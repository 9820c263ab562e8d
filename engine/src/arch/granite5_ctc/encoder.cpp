/*
 * Turns PCM into stacked log-mel rows, and a padded batch of those rows into hidden states and CTC
 * logits through a ggml graph. compute_encoder_input prepares one utterance; run_encoder expects
 * the batch already laid out in the session's input_rows. Its build callback makes the graph, and
 * its upload callback then fills the graph's inputs from the precompute functions, so upload
 * depends on the tensor pointers that build left in EncoderBuild. Layers of equal sequence length
 * share an AttnStage, which holds the masks and padding for that length.
 */
#include "arch/granite5_ctc/encoder.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer.h"
#include "blocks/ctc_run.h"
#include "blocks/shaw_attention.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>

namespace transcribe::granite5_ctc {
namespace {

constexpr const char * kName = "granite5_ctc";
constexpr float kNormEps = 1e-5f;
constexpr int kMinGraphNodes = 16384;
constexpr size_t kMinGraphMeta = 16u << 20;

// Room for every node of the layers a file declares, at least the usual budget.
int graph_nodes(const Granite5CtcHParams & hp) {
    // The floor holds up to 60 layers, as 256 * (60 + 4) = 16384; 61 layers already ask for 16640.
    // The product is formed in 64 bits so that a large declared layer count does not overflow
    // before the comparison.
    return static_cast<int>(std::max<int64_t>(kMinGraphNodes, 256 * (int64_t{hp.n_layers} + 4)));
}

size_t graph_meta(int nodes) {
    // Pays for two tensor headers per graph node plus the graph object itself, and no tensor data.
    // run_encoder derives `nodes` from the same graph_nodes call that sizes the graph, so the two
    // budgets must keep moving together.
    return std::max(kMinGraphMeta, static_cast<size_t>(nodes) * ggml_tensor_overhead() * 2 +
                                       ggml_graph_overhead_custom(static_cast<size_t>(nodes), false));
}

// The gated, depthwise-convolved and projected sequence of one layer, with its
// residual; after a subsampling layer both halve in length.
ggml_tensor * conv_residual(const Graph & g, ggml_tensor * x, const Granite5CtcEncBlock & b, const AttnStage & st,
                            const Granite5CtcHParams & hp, bool sub) {
    ggml_context * ctx = g.ctx;
    const int64_t c = hp.conv_channels(), t = x->ne[1], batch = x->ne[2];
    const int k = hp.conv_kernel_size;
    ggml_tensor * both = g.linear(b.conv_pw1_w, g.norm(x, b.norm_conv_w, b.norm_conv_b), b.conv_pw1_b);  // [2C, T, B]
    // A gated linear unit: the first C channels are the value, the last C the gate, which starts c
    // elements into each frame. Both views keep the 2C row stride, so ggml_cont packs them before
    // the element-wise steps.
    ggml_tensor * value = ggml_cont(ctx, ggml_view_3d(ctx, both, c, t, batch, both->nb[1], both->nb[2], 0));
    ggml_tensor * gate = ggml_cont(
        ctx, ggml_view_3d(ctx, both, c, t, batch, both->nb[1], both->nb[2], static_cast<size_t>(c) * both->nb[0]));
    ggml_tensor * u = ggml_mul(ctx, value, ggml_sigmoid(ctx, gate));
    // Padded frames are zeroed before the convolution. Otherwise a kernel centred near the end of
    // a short utterance would mix in padding, and its result would depend on the batch it came in.
    if (st.frame_mask) u = ggml_mul(ctx, u, st.frame_mask);
    // Time moves to the innermost dimension, giving [T, 1, C, B], so that the depthwise
    // convolution runs along it with one filter per channel.
    u = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_permute(ctx, u, 1, 0, 2, 3)), t, 1, c, batch);
    ggml_tensor * kernel = ggml_reshape_4d(ctx, b.conv_dw_w, k, 1, 1, c);
    // With an odd kernel, padding (k - 1) / 2 keeps T frames at stride 1 and gives ceil(T / 2) at
    // stride 2: 7 frames become 4.
    ggml_tensor * y = conformer::conv_2d_dw_direct_f32(g, kernel, u, sub ? 2 : 1, 1, (k - 1) / 2, 0, 1, 1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], c, batch);
    // bn_scale and bn_shift are computed once by fuse_batch_norm at load; the graph does not touch
    // the four stored BatchNorm vectors.
    y = ggml_silu(ctx, conformer::fused_batch_norm(g, y, b.bn_scale, b.bn_shift));
    ggml_tensor * w = g.linear(b.conv_pw2_w, ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)), b.conv_pw2_b);
    if (!sub) return ggml_add(ctx, x, w);
    // Pairs of frames averaged; an odd last frame has no partner and goes.
    const int64_t half = t / 2;
    // Doubling the row stride picks every second frame. For T = 7, half is 3: offset 0 reads
    // frames 0, 2, 4 and offset nb[1] reads 1, 3, 5.
    const auto frames = [&](size_t offset) {
        return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], half, batch, 2 * x->nb[1], x->nb[2], offset));
    };
    ggml_tensor * pooled = ggml_scale(ctx, ggml_add(ctx, frames(0), frames(x->nb[1])), 0.5f);
    // For an odd T the strided convolution yields one frame more than the pooled residual (4
    // against 3 for T = 7), so the last is cut to let the two be added.
    if (w->ne[1] > half) w = ggml_cont(ctx, ggml_view_3d(ctx, w, w->ne[0], half, batch, w->nb[1], w->nb[2], 0));
    return ggml_add(ctx, pooled, w);
}

// Writes from the start of the tensor as many floats as `values` holds, so the vector must not be
// larger than the tensor. A null tensor is skipped.
void set_floats(ggml_tensor * t, const std::vector<float> & values) {
    if (t != nullptr) ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

transcribe_status compute_encoder_input(const MelFrontend & mel, const Granite5CtcHParams & hp, const float * pcm,
                                        int64_t n_samples, int workers, std::vector<float> & rows, int & n_rows) {
    if (pcm == nullptr || n_samples <= 0 || hp.hop_length <= 0 || hp.stack_factor <= 0)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t hop = hp.hop_length, stack = hp.stack_factor;
    const int64_t n_hops = n_samples / hop;
    if (n_hops <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Frames are rounded up to a whole number of stacks: 101 hops with a stack of 2 give c = 102,
    // so no row is left partly filled.
    const int64_t c = stack * ((n_hops + stack - 1) / stack);
    // Zeros appended so that the front end yields at least c frames.
    std::vector<float> padded;
    // With a hop of 160 and 16160 samples, c is 102 and 160 * 101 = 16160 is not below the sample
    // count, so the clip grows to 16161. `padded` is declared outside the branch because pcm
    // points into it until the front end has run.
    if (hop * (c - 1) >= n_samples) {
        padded.assign(static_cast<size_t>(hop * (c - 1) + 1), 0.0f);
        std::copy_n(pcm, n_samples, padded.begin());
        pcm = padded.data();
        n_samples = static_cast<int64_t>(padded.size());
    }
    std::vector<float> feats;
    int mels = 0, frames = 0;
    if (const transcribe_status s = mel.compute(pcm, static_cast<size_t>(n_samples), feats, mels, frames, workers,
                                                static_cast<int>(c));
        s != TRANSCRIBE_OK)
        return s;
    if (mels != hp.num_mels || frames != c)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: frontend produced [%d, %d], expected [%d, %d]", kName, mels, frames,
                         hp.num_mels, static_cast<int>(c));
    const size_t m_count = static_cast<size_t>(mels), t_count = static_cast<size_t>(frames);
    std::vector<float> delta;
    if (hp.deltas) {
        delta.resize(feats.size());
        for (size_t m = 0; m < m_count; ++m) {
            const float * x = feats.data() + m * t_count;
            // Half the difference between the next and the previous frame. At either end the frame
            // itself stands in for the missing neighbour, so a single frame gives a delta of 0.
            for (size_t t = 0; t < t_count; ++t)
                delta[m * t_count + t] = (x[std::min(t + 1, t_count - 1)] - x[t > 0 ? t - 1 : 0]) * 0.5f;
        }
    }
    const int64_t per_frame = int64_t{hp.num_mels} * (hp.deltas ? 2 : 1), width = stack * per_frame;
    // 80 mels with deltas and a stack of 2 give 2 * 160 = 320, which must equal the width of the
    // encoder's input matrix.
    if (width != hp.input_dim)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: stacked width %d != encoder input_dim %d", kName,
                         static_cast<int>(width), hp.input_dim);
    n_rows = static_cast<int>(std::max<int64_t>(c / stack, 1));
    rows.assign(static_cast<size_t>(n_rows) * static_cast<size_t>(width), 0.0f);
    for (size_t t = 0; t < t_count; ++t) {
        float * out = rows.data() + t * static_cast<size_t>(per_frame);  // frame t's place in row t / stack
        // feats holds all frames of one mel after another, while a row needs all mels of one frame
        // together, so this loop transposes. The frame's deltas follow its mels; with a stack of
        // 2, frame 5 fills the second half of row 2.
        for (size_t m = 0; m < m_count; ++m) {
            out[m] = feats[m * t_count + t];
            if (hp.deltas) out[m_count + m] = delta[m * t_count + t];
        }
    }
    return TRANSCRIBE_OK;
}

// For r = 3 and p = 5 the rows are 7, 6, 5, 4, 3. The distances stay within r - 1 either way, so
// the clamp changes nothing here; the rows fit the table of 2p + 1 entries as long as r - 1 <= p.
std::vector<int32_t> precompute_pos_rows(int32_t r, int32_t p) {
    std::vector<int32_t> rows;
    for (int32_t k = 0; k + 1 < 2 * r; ++k) rows.push_back(p + std::clamp(r - 1 - k, -r, r));
    return rows;
}

std::vector<float> precompute_pad_mask(int32_t r, int32_t T, const std::vector<int32_t> & lengths) {
    const size_t blocks = static_cast<size_t>((T + r - 1) / r), batch = std::max<size_t>(1, lengths.size());
    const size_t rr = static_cast<size_t>(r);
    std::vector<float> mask(rr * rr * blocks * batch, 0.0f);
    for (size_t b = 0; b < batch; ++b) {
        const int32_t len = lengths.empty() ? T : std::min(T, lengths[b]);
        for (size_t j = 0; j < blocks; ++j) {
            // Counts the keys of block j that lie inside the utterance. For r = 4, T = 10 and a
            // length of 6, the three blocks have 4, 2 and 0 open keys; a full utterance of 10 has
            // 4, 4 and 2, so the tail of the last block is masked even without batching. Each
            // query row of a block gets the same mask. A wholly masked row stays finite under a
            // softmax because -1e30 is used rather than minus infinity.
            const size_t open = static_cast<size_t>(std::clamp<int64_t>(int64_t{len} - int64_t(j) * r, 0, r));
            for (size_t q = 0; q < rr; ++q)
                std::fill(mask.begin() + static_cast<ptrdiff_t>(((b * blocks + j) * rr + q) * rr + open),
                          mask.begin() + static_cast<ptrdiff_t>(((b * blocks + j) * rr + q + 1) * rr), -1e30f);
        }
    }
    return mask;
}

// For T = 4 and lengths 4 and 2 the values are 1 1 1 1, then 1 1 0 0. An empty list counts as one
// full utterance.
std::vector<float> precompute_frame_mask(int32_t T, const std::vector<int32_t> & lengths) {
    const size_t batch = std::max<size_t>(1, lengths.size()), t = static_cast<size_t>(T);
    std::vector<float> mask(t * batch, 0.0f);
    for (size_t b = 0; b < batch; ++b) {
        const int32_t len = lengths.empty() ? T : std::clamp(lengths[b], 0, T);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * t), len, 1.0f);
    }
    return mask;
}

// A failure shows only as a null `graph` in the result, with other members possibly filled in, so
// callers must test the graph before using anything else.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHParams & hp,
                                 int32_t T_in, const std::vector<int32_t> & lengths) {
    EncoderBuild out;
    out.B = std::max<int32_t>(1, static_cast<int32_t>(lengths.size()));
    // True for an empty list too. Equal lengths stay equal through each halving, so this one test
    // decides for all stages whether frame masks are needed.
    const bool full = std::all_of(lengths.begin(), lengths.end(), [&](int32_t l) { return l == T_in; });
    const int32_t r = hp.context_size;
    if (ctx == nullptr || T_in < 1 || r < 1 || w.blocks.size() != static_cast<size_t>(hp.n_layers)) return out;

    // Stages in order of first use; each halving starts a shorter one.
    std::vector<int32_t> current = lengths.empty() ? std::vector<int32_t>{T_in} : lengths;
    int32_t T = T_in;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        // A layer that halves the sequence still belongs to the longer stage, since its attention
        // runs before the halving. With T_in = 200 and a halving after layer 3, layers 0 to 3 use
        // the 200-frame stage and layer 4 opens the 100-frame one.
        if (out.stages.empty() || out.stages.back().T != T) out.stages.push_back({T, (T + r - 1) / r});
        if (out.stages.back().lengths.empty()) out.stages.back().lengths = current;
        out.layer_stage.push_back(static_cast<int32_t>(out.stages.size()) - 1);
        if (!hp.subsamples_after(i)) continue;
        if (T < 2) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s encoder: audio too short — the sequence collapses to 0 frames at subsampling block %d "
                    "(T_enc=%d)",
                    kName, i, T_in);
            return out;
        }
        // Rounds down as the pooling in conv_residual does: a length of 5 becomes 2, and its odd
        // last frame no longer counts as valid.
        for (int32_t & l : current) l /= 2;
        T /= 2;
    }
    out.T_out = T;
    out.out_lengths = current;

    Graph g(ctx, kNormEps, debug::enabled());
    const int64_t d = hp.hidden, batch = out.B;
    out.input = g.stage(g.input(GGML_TYPE_F32, "mel.in", hp.input_dim, T_in, batch), "mel.in");
    out.pos_rows = g.input(GGML_TYPE_I32, "enc.pos_rows", 2 * int64_t{r} - 1);
    char name[64];
    for (size_t s = 0; s < out.stages.size(); ++s) {
        AttnStage & st = out.stages[s];
        const int64_t padded = int64_t{st.n_b} * r;
        std::snprintf(name, sizeof name, "enc.pad_mask.%zu", s);
        st.pad_mask = g.input(GGML_TYPE_F32, name, r, r, 1, int64_t{st.n_b} * batch);
        // Attention works on whole blocks of r frames. For T = 10 and r = 4 it needs 12, so two
        // zero frames are supplied; an exact fit creates no tensor, and upload tests for that.
        if (st.T < padded) {
            std::snprintf(name, sizeof name, "enc.zero_pad.%zu", s);
            st.zero_pad = g.input(GGML_TYPE_F32, name, d, padded - st.T, batch);
        }
        if (!full) {
            std::snprintf(name, sizeof name, "enc.frame_mask.%zu", s);
            st.frame_mask = g.input(GGML_TYPE_F32, name, 1, st.T, batch);
        }
    }

    ggml_tensor * x = g.linear(w.input_w, out.input, w.input_b);
    // The projection's bias makes even all-zero padding rows non-zero, so they are cleared again
    // after it.
    if (out.stages[0].frame_mask) x = ggml_mul(ctx, x, out.stages[0].frame_mask);
    g.stage(x, "enc.input_linear.out");

    // Layers up to and including this index record each of their parts; later ones record only
    // their final output.
    const int32_t recorded_layers = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const Granite5CtcEncBlock & b = w.blocks[static_cast<size_t>(i)];
        const AttnStage & st = out.stages[static_cast<size_t>(out.layer_stage[static_cast<size_t>(i)])];
        const auto record = [&](ggml_tensor * t, const char * part) {
            if (i > recorded_layers) return;
            std::snprintf(name, sizeof name, "enc.block.%d.%s", i, part);
            g.stage(t, name);
        };
        x = conformer::macaron_ff_residual(g, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w, b.ff1_linear1_b,
                                           b.ff1_linear2_w, b.ff1_linear2_b);
        record(x, "post_ff1");
        const granite_conformer::ShawAttnWeights attn{b.norm_attn_w, b.norm_attn_b, b.attn_q_w,  b.attn_kv_w,
                                                      b.attn_rel_pos, b.attn_out_w,  b.attn_out_b};
        const granite_conformer::ShawGeometry geometry{hp.n_heads, hp.head_dim, r, st.n_b, st.T};
        ggml_tensor * a = granite_conformer::shaw_block_attn(g, x, st.zero_pad, nullptr, st.pad_mask, attn, geometry,
                                                             out.pos_rows);
        // Leaving here keeps out.graph null, which run_encoder reports as a failure.
        if (a == nullptr) return out;
        x = ggml_add(ctx, x, a);
        record(x, "post_attn");
        x = conv_residual(g, x, b, st, hp, hp.subsamples_after(i));
        record(x, "post_conv");
        x = conformer::macaron_ff_residual(g, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b,
                                           b.ff2_linear2_w, b.ff2_linear2_b);
        record(x, "post_ff2");
        x = g.norm(x, b.norm_out_w, b.norm_out_b);
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        g.stage(x, name);
        // self_cond_layer counts from 1: a value of 8 acts after the layer with index 7, and 0
        // matches no layer. The same CTC projection serves here and for the final scores.
        if (i + 1 == hp.self_cond_layer) {
            // Self-conditioning: the intermediate CTC distribution, projected back.
            ggml_tensor * mid = g.stage(g.linear(w.ctc_w, x, w.ctc_b), "enc.ctc.mid_logits");
            ggml_tensor * back = g.stage(g.linear(w.bypass_w, ggml_soft_max(ctx, mid), w.bypass_b), "enc.ctc.mid_injection");
            x = ggml_add(ctx, x, back);
        }
    }

    out.output = g.stage(x, "enc.out");
    // Marking a tensor as an output keeps the allocator from reusing its memory, so it can still
    // be read once the graph has run.
    ggml_set_output(out.output);
    out.scores = g.stage(g.linear(w.ctc_w, x, w.ctc_b), "enc.ctc_logits");
    ggml_set_output(out.scores);
    out.graph = ggml_new_graph_custom(ctx, static_cast<size_t>(graph_nodes(hp)), false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", kName);
        return out;
    }
    ggml_build_forward_expand(out.graph, out.scores);
    ggml_build_forward_expand(out.graph, out.output);
    out.recorded = std::move(g.dumped);
    return out;
}

transcribe_status run_encoder(Granite5CtcSession & s, const Granite5CtcModel & m, int32_t T_in,
                              const std::vector<int32_t> & lengths, EncoderBuild & out) {
    const Granite5CtcHParams & hp = m.hparams;
    const int nodes = graph_nodes(hp);
    const ctc::PassSize size{graph_meta(nodes), nodes, kName, 305};
    const ctc::PassTexts texts{kName, "Split long audio into shorter segments, or use a smaller batch.",
                               "granite5_ctc: graph_compute failed"};
    const auto build = [&](ggml_context * ctx, transcribe_status & status) -> ggml_cgraph * {
        out = build_encoder_graph(ctx, m.weights, hp, T_in, lengths);
        // The status is set ahead of each check, so a null return carries the reason: no graph, or
        // input rows whose byte size differs from the [D_in, T_in, B] input tensor.
        status = TRANSCRIBE_ERR_GGUF;
        if (out.graph == nullptr || out.output == nullptr || out.scores == nullptr) return nullptr;
        status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        return s.input_rows.size() * sizeof(float) == ggml_nbytes(out.input) ? out.graph : nullptr;
    };
    const auto upload = [&]() -> transcribe_status {
        set_floats(out.input, s.input_rows);
        const std::vector<int32_t> pos = precompute_pos_rows(hp.context_size, hp.max_pos_emb);
        ggml_backend_tensor_set(out.pos_rows, pos.data(), 0, pos.size() * sizeof(int32_t));
        for (const AttnStage & st : out.stages) {
            set_floats(st.pad_mask, precompute_pad_mask(hp.context_size, st.T, st.lengths));
            // The zeros have to be written explicitly, because a graph input's memory has no
            // defined content until it is set.
            if (st.zero_pad) set_floats(st.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(st.zero_pad))));
            if (st.frame_mask) set_floats(st.frame_mask, precompute_frame_mask(st.T, st.lengths));
        }
        return TRANSCRIBE_OK;
    };
    if (const transcribe_status st = ctc::encoder_pass(s, m.plan.backends, size, texts, build, upload);
        st != TRANSCRIBE_OK)
        return st;
    dump_stages(out.recorded);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite5_ctc
