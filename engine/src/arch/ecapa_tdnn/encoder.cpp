/*
 * Builds the ggml compute graph from mel frames to raw language scores, along with the helpers
 * that compute the contents of its inputs. build_graph declares the inputs, runs the first layer
 * as a matrix product, chains three Res2Net blocks, merges their outputs, pools over time and
 * applies the classifier. Activations are held as [channels, time] and transposed only where ggml
 * reduces along the first dimension. Nothing is computed here: the caller has to fill the frame
 * matrix, the three reflection indices and the chunk ids before running the graph.
 */
#include "arch/ecapa_tdnn/encoder.h"

#include "base/dump.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>

namespace transcribe::ecapa_tdnn {
namespace {

// The node capacity covers the logits path and the extra dump stages together, so it has to grow
// if either outgrows it.
constexpr size_t kGraphNodes = 2048;

// Names t and keeps it (and the tensor a view reads) for the dump.
ggml_tensor * named(Graph & g, ggml_tensor * t, const char * name, const char * label = "encoder") {
    if (t->view_src != nullptr) debug::mark_tensor_for_dump(t->view_src);
    return g.stage(t, name, label);
}

// The norm follows the ReLU, so it cannot be folded into the weight and bias. With y = -2, bias
// 0.5, scale 2 and shift -1, the sum -1.5 is cut to 0 and the result is -1.
ggml_tensor * batch_norm_relu(const Graph & g, const TdnnLayer & layer, ggml_tensor * y) {
    if (layer.bias != nullptr) y = ggml_add(g.ctx, y, layer.bias);
    return ggml_add(g.ctx, ggml_mul(g.ctx, ggml_relu(g.ctx, y), layer.bn_scale), layer.bn_shift);
}

// [T, n] rows as an [n, 1] column.
ggml_tensor * column(const Graph & g, ggml_tensor * row) { return ggml_reshape_2d(g.ctx, row, row->ne[1], 1); }

// Swaps [C, T] to [T, C] so that means, sums and softmax run over time. ggml_cont is needed
// because a transpose is only a strided view.
ggml_tensor * time_major(const Graph & g, ggml_tensor * x) { return ggml_cont(g.ctx, ggml_transpose(g.ctx, x)); }

// The floor keeps the root real when rounding pushes a variance slightly below zero, and keeps the
// deviation above zero.
ggml_tensor * clamped_sqrt(const Graph & g, ggml_tensor * variance, float eps) {
    return ggml_sqrt(g.ctx, ggml_clamp(g.ctx, variance, eps, FLT_MAX));
}

// A dilated convolution of one Res2Net chunk: the reflection-padded copy is
// gathered once and every tap reads a shifted view of it.
ggml_tensor * res2_conv(const Graph & g, const TdnnLayer & layer, ggml_tensor * z, ggml_tensor * idx, int d) {
    ggml_context * ctx = g.ctx;
    const int64_t w = z->ne[0], T = z->ne[1], k = layer.weight->ne[2];
    ggml_tensor * padded = ggml_get_rows(ctx, z, idx);
    ggml_tensor * sum = nullptr;
    for (int64_t i = 0; i < k; ++i) {
        ggml_tensor * tap = ggml_view_2d(ctx, layer.weight, w, w, layer.weight->nb[1], i * layer.weight->nb[2]);
        // Tap i reads T rows starting at row i * d, so idx must supply T + (k - 1) * d rows. With
        // T = 100, k = 3 and d = 2 the views start at rows 0, 2 and 4, and the last ends at row
        // 103 of 104.
        ggml_tensor * frames = ggml_view_2d(ctx, padded, w, T, padded->nb[1], i * d * padded->nb[1]);
        ggml_tensor * y = g.matmul(tap, frames);
        sum = sum == nullptr ? y : ggml_add(ctx, sum, y);
    }
    return batch_norm_relu(g, layer, sum);
}

ggml_tensor * se_res2_block(Graph & g, const Model & m, int b, ggml_tensor * h, ggml_tensor * idx,
                            ggml_tensor * chunk_ids) {
    ggml_context * ctx = g.ctx;
    // b counts from 1 because index 0 of the dilations belongs to the first layer, while the
    // blocks array starts at 0.
    const Block & blk = m.weights.blocks[static_cast<size_t>(b - 1)];
    const int64_t C = h->ne[0], T = h->ne[1], w = C / k_res2net_scale;
    const int d = m.hparams.dilations[b];
    const bool first = b == 1;

    ggml_tensor * u = tdnn_1x1(g, blk.tdnn1, h);
    // The chunks are written back in place; a dumped u keeps its own values
    // and the results go into a copy of it.
    ggml_tensor * target = u;
    if (first && g.dump) target = ggml_cont(ctx, named(g, u, "enc.blk.1.tdnn1.out"));
    ggml_tensor * chunks = ggml_reshape_3d(ctx, target, w, k_res2net_scale, T);
    ggml_tensor * y = nullptr;
    std::vector<ggml_tensor *> outputs;
    for (int c = 1; c < k_res2net_scale; ++c) {
        // Views chunk c of every frame without copying. With C = 1024 and 8 chunks, w is 128 and
        // chunk 2 starts at float 256.
        ggml_tensor * z = ggml_view_2d(ctx, u, w, T, u->nb[1], static_cast<size_t>(c * w) * sizeof(float));
        // From chunk 2 on, the previous chunk's output is added to the input, so the receptive
        // field grows along the chain. Chunk 0 has no convolution and passes through unchanged.
        if (y != nullptr) z = ggml_add(ctx, z, y);
        y = res2_conv(g, blk.res2[static_cast<size_t>(c - 1)], z, idx, d);
        outputs.push_back(y);
    }
    // Every chunk is read before the first write-back.
    for (int c = 1; c < k_res2net_scale; ++c) {
        // Element c of chunk_ids names the row to overwrite, so the input has to hold c at
        // position c. The write depends on outputs[c - 1], which has already read chunk c, so it
        // cannot destroy a value still needed.
        ggml_tensor * row = ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(c) * sizeof(int32_t));
        chunks = ggml_set_rows(ctx, chunks, ggml_reshape_3d(ctx, outputs[static_cast<size_t>(c - 1)], w, 1, T), row);
    }
    ggml_tensor * res2 = ggml_reshape_2d(ctx, chunks, C, T);
    if (first) named(g, res2, "enc.blk.1.res2.out");

    ggml_tensor * v = tdnn_1x1(g, blk.tdnn2, res2);
    // The mean over time is [1, C], which column turns into the [C, 1] shape a matrix product
    // expects.
    ggml_tensor * s = column(g, ggml_mean(ctx, time_major(g, v)));
    ggml_tensor * e = ggml_relu(ctx, g.linear(blk.se_c1_weight, s, blk.se_c1_bias));
    e = ggml_sigmoid(ctx, g.linear(blk.se_c2_weight, e, blk.se_c2_bias));
    // One sigmoid gate per channel, between 0 and 1, is broadcast over all frames.
    v = ggml_mul(ctx, v, e);
    if (first) named(g, v, "enc.blk.1.se.out");
    char name[32];
    std::snprintf(name, sizeof name, "enc.blk.%d.out", b);
    return named(g, ggml_add(ctx, v, h), name);
}

// Attentive statistics pooling: the attention layer's input would be m with
// its mean and deviation repeated over time; their share is one column g.
ggml_tensor * pooling(Graph & g, const Model & m, ggml_tensor * mfa) {
    ggml_context * ctx = g.ctx;
    const Weights & w = m.weights;
    const float eps = m.hparams.asp_eps;
    ggml_tensor * mt = time_major(g, mfa);
    ggml_tensor * mu = ggml_mean(ctx, mt);
    ggml_tensor * dev = ggml_sub(ctx, mt, mu);
    ggml_tensor * dev2 = ggml_sqr(ctx, dev);
    ggml_tensor * sigma = clamped_sqrt(g, ggml_mean(ctx, dev2), eps);
    // Multiplying the concatenated input by one weight equals summing three partial products. The
    // mean and deviation parts are constant over time, so they are computed once and broadcast.
    ggml_tensor * shared = ggml_add(
        ctx, ggml_add(ctx, g.matmul(w.asp_mean_weight, column(g, mu)), g.matmul(w.asp_std_weight, column(g, sigma))),
        w.asp_bias);
    ggml_tensor * a = ggml_relu(ctx, ggml_add(ctx, g.matmul(w.asp_x_weight, mfa), shared));
    a = ggml_tanh(ctx, ggml_add(ctx, ggml_mul(ctx, a, w.asp_bn_scale), w.asp_bn_shift));
    // A per-channel constant does not move a softmax over time: no bias here.
    ggml_tensor * logits = g.matmul(w.asp_attn_weight, a);
    if (g.dump) named(g, ggml_add(ctx, logits, w.asp_attn_bias), "enc.asp.attn_logits");
    ggml_tensor * alpha = ggml_soft_max(ctx, time_major(g, logits));
    // Statistics are taken around the plain mean: the weighted mean is mu + delta and the variance
    // is spread - delta^2. For values 1 and 3 with weights 0.25 and 0.75, mu is 2, delta 0.5 and
    // spread 1, giving a mean of 2.5 and a variance of 0.75.
    ggml_tensor * delta = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, dev));
    ggml_tensor * spread = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, dev2));
    ggml_tensor * mean = ggml_add(ctx, mu, delta);
    ggml_tensor * stddev = clamped_sqrt(g, ggml_sub(ctx, spread, ggml_sqr(ctx, delta)), eps);
    return named(g, ggml_concat(ctx, column(g, mean), column(g, stddev), 0), "enc.asp.out");
}

}  // namespace

ggml_tensor * tdnn_1x1(const Graph & g, const TdnnLayer & layer, ggml_tensor * x) {
    return batch_norm_relu(g, layer, g.matmul(layer.weight, x));
}

EncoderGraph build_graph(ggml_context * ctx, const Model & m, int T, bool dump) {
    EncoderGraph out;
    // Without frames the result is returned before any graph or input is created, so callers have
    // to check for that.
    if (T < 1) return out;
    const HParams & hp = m.hparams;
    const Weights & w = m.weights;
    Graph g(ctx, 1e-5f, dump);
    out.im2col = g.input(GGML_TYPE_F32, "fe.mel.im2col", hp.im2col_width(), T);
    for (int b = 0; b < 3; ++b) {
        char name[24];
        std::snprintf(name, sizeof name, "reflect.idx.%d", b);
        out.reflect_idx[static_cast<size_t>(b)] = g.input(GGML_TYPE_I32, name, int64_t{T} + 2 * hp.padding(b + 1));
    }
    out.chunk_ids = g.input(GGML_TYPE_I32, "res2.chunk_ids", k_res2net_scale);

    TdnnLayer blk0 = w.blk0;
    // Only this local copy gets the rearranged weight. Each input row already holds all taps of
    // one frame, so the convolution becomes a single product and tdnn_1x1 can be reused.
    blk0.weight = w.blk0_im2col;
    ggml_tensor * x = named(g, tdnn_1x1(g, blk0, out.im2col), "enc.blk.0.out");
    std::array<ggml_tensor *, 3> outs{};
    for (int b = 1; b <= 3; ++b) {
        x = se_res2_block(g, m, b, x, out.reflect_idx[static_cast<size_t>(b - 1)], out.chunk_ids);
        outs[static_cast<size_t>(b - 1)] = x;
    }
    // Summing three products gives the same result as one product over the concatenated block
    // outputs, without building that concatenation.
    ggml_tensor * p1 = g.matmul(w.mfa_w[0], outs[0]);
    ggml_tensor * p2 = g.matmul(w.mfa_w[1], outs[1]);
    ggml_tensor * p3 = g.matmul(w.mfa_w[2], outs[2]);
    // The weight is null because the products are already done and batch_norm_relu reads only the
    // other three fields.
    const TdnnLayer mfa{nullptr, w.mfa_bias, w.mfa_bn_scale, w.mfa_bn_shift};
    ggml_tensor * agg = named(g, batch_norm_relu(g, mfa, ggml_add(ctx, ggml_add(ctx, p3, p1), p2)), "enc.mfa.out");

    ggml_tensor * pooled = pooling(g, m, agg);
    ggml_tensor * emb = named(g, g.linear(w.fc_weight, pooled, w.fc_bias), "enc.emb");
    const float slope = hp.classifier_leaky_slope;
    ggml_tensor * hidden = ggml_leaky_relu(
        ctx, g.linear(w.cls_l1_weight, ggml_leaky_relu(ctx, emb, slope, false), w.cls_l1_bias), slope, false);
    hidden = named(g, hidden, "cls.hidden", "classifier");
    out.logits = named(g, g.linear(w.cls_out_weight, hidden, w.cls_out_bias), "cls.logits_raw", "classifier");
    // Marking the logits as an output keeps the graph allocator from reusing their memory.
    ggml_set_output(out.logits);

    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(out.graph, out.logits);
    // Some dumped stages, such as the attention logits with their bias, do not feed the result and
    // would otherwise be missing from the graph. Nodes already present are not added twice.
    for (const DumpStage & s : g.dumped) ggml_build_forward_expand(out.graph, s.tensor);
    out.dumped = std::move(g.dumped);
    return out;
}

void build_blk0_im2col(const HParams & hp, const std::vector<float> & frames, int T, std::vector<float> & out) {
    const int M = hp.num_mels, k = hp.kernel_sizes[0], d = hp.dilations[0], p = hp.padding(0);
    const int64_t K0 = hp.im2col_width();
    out.assign(static_cast<size_t>(K0) * T, 0.0f);
    for (int t = 0; t < T; ++t) {
        float * row = &out[static_cast<size_t>(t) * K0];
        for (int i = 0; i < k; ++i) {
            // For k = 5, d = 1 and p = 2, frame 0 asks for frames -2 to 2, and reflect maps those
            // outside the clip back into it. Tap i fills floats i * M to (i + 1) * M - 1 of the
            // row, the layout the rearranged weight must share.
            const int32_t src = reflect(int64_t{t} - p + int64_t{i} * d, T);
            std::copy_n(&frames[static_cast<size_t>(src) * M], M, row + static_cast<size_t>(i) * M);
        }
    }
}

void build_reflect_index(int T, int p, std::vector<int32_t> & out) {
    out.resize(static_cast<size_t>(T) + 2 * static_cast<size_t>(p));
    // Entry j stands for frame j - p. With T = 100 and p = 2 there are 104 entries, standing for
    // frames -2 to 101. The length has to match the index input that build_graph declares for the
    // same block.
    for (size_t j = 0; j < out.size(); ++j) out[j] = reflect(static_cast<int64_t>(j) - p, T);
}

}  // namespace transcribe::ecapa_tdnn
