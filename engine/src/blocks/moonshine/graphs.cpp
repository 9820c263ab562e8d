/*
 * Builds the compute graphs of the Moonshine encoder and decoder; nothing is computed here. The
 * encoder graph turns raw samples into frames, a cross graph projects those frames into the cross
 * half of the cache, and the decoder graphs write self-attention rows and read both halves back
 * through views. The caller therefore has to compute the cross graph before any decoder graph, and
 * set the input tensors before each run. Single-stream and batched decoding share the same layer
 * code, with the streams' columns laid side by side in x. Builders report failure by leaving the
 * graph pointer null.
 */
#include "blocks/moonshine/graphs.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer.h"
#include "blocks/whisper/layers.h"

#include <cmath>
#include <cstdio>

namespace transcribe::moonshine {
namespace {

namespace layers = whisper::layers;

// Node capacities passed to new_graph. Each must cover all layers, so operations added to a layer
// count once per layer against the limit.
constexpr int kEncoderNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kCrossBatchedNodes = 8192;
constexpr int kDecoderNodes = 8192;
constexpr int kStepBatchedNodes = 16384;

Heads encoder_heads(const MoonshineHParams & hp) {
    const int32_t hd = hp.enc_head_dim();
    return {hp.enc_d_model, hp.enc_n_heads, hd, hp.padded(hd), hp.n_rot(hd), hp.rope_theta};
}


// A projection [d, n] as heads [hd, H, n], the first n_rot values of each rotated (mode 0).
ggml_tensor * projected_heads(const Graph & g, ggml_tensor * w, ggml_tensor * x, const Heads & h, ggml_tensor * pos) {
    // Splitting a column into heads needs hd * H to equal the projection's width.
    ggml_tensor * t = ggml_reshape_3d(g.ctx, g.matmul(w, x), h.hd, h.n, x->ne[1]);
    // Values are passed without positions and keep their plain projection; only queries and keys
    // are rotated.
    if (pos == nullptr || h.n_rot < 1) return t;
    return ggml_rope_ext(g.ctx, t, pos, nullptr, h.n_rot, 0, 0, h.theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// [hd, H, n] as [hd, n, H], contiguous.
ggml_tensor * by_head(ggml_context * ctx, ggml_tensor * t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); }

// Appends zeros to each head up to the padded width. Zeros add nothing to a query-key product, so
// the attention scores stay the same, and padded_attention cuts the extra output values off again.
ggml_tensor * pad_head(ggml_context * ctx, ggml_tensor * t, const Heads & h) {
    if (h.padded <= h.hd) return t;
    // The padding kernel takes F32 rows only.
    if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
    else if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
    return ggml_pad(ctx, t, static_cast<int>(h.padded - h.hd), 0, 0, 0);
}

// Positions 0..n_pos-1 of one layer of a cache half as [hd, n_pos, H, B].
ggml_tensor * cache_heads(ggml_context * ctx, const causal_lm::KvCache & c, ggml_tensor * t, const Heads & h,
                          int64_t n_pos, int64_t layer) {
    // Heads are picked out by strides, without copying. With d = 8 and hd = 4, neighbouring
    // positions are 8 values apart and neighbouring heads 4, so head 1 of position 3 starts at
    // value 3 * 8 + 4 = 28. The stream stride uses the full n_ctx, not n_pos, because rows are
    // reserved for the whole capacity; a layer starts after layer * streams such blocks.
    const size_t e = ggml_element_size(t);
    const int64_t streams = c.n_streams;
    const size_t row = static_cast<size_t>(h.d) * e, stream = static_cast<size_t>(c.n_ctx) * row;
    return ggml_view_4d(ctx, t, h.hd, n_pos, h.n, streams, row, static_cast<size_t>(h.hd) * e, stream,
                        static_cast<size_t>(layer * streams) * stream);
}

// One layer of a cache half as rows [d, n_ctx, B], for writes by index.
ggml_tensor * cache_rows(ggml_context * ctx, const causal_lm::KvCache & c, ggml_tensor * t, int64_t d, int64_t layer) {
    // The same offsets as cache_heads, but with whole d-wide rows and all n_ctx positions, so that
    // a row index equals a position in the stream.
    const size_t e = ggml_element_size(t);
    const int64_t streams = c.n_streams;
    const size_t row = static_cast<size_t>(d) * e, stream = static_cast<size_t>(c.n_ctx) * row;
    return ggml_view_3d(ctx, t, d, c.n_ctx, streams, row, stream, static_cast<size_t>(layer * streams) * stream);
}

// Cross-attention of x [d, n x B] (n queries per stream) against a layer's cross cache.
ggml_tensor * mha_cross_cached(const Graph & g, ggml_tensor * x, const MoonshineDecBlock & b, const MoonshineKvCache & kv,
                               const Heads & h, int64_t layer, int64_t n_frames, ggml_tensor * mask, bool flash) {
    ggml_context * ctx = g.ctx;
    // x holds the streams' columns one after another, so its column count must be a multiple of
    // the stream count. Six columns over three streams are two queries each.
    const int64_t streams = kv.cross.n_streams, n = x->ne[1] / streams;
    ggml_tensor * q = ggml_reshape_4d(ctx, g.matmul(b.cross_q_w, x), h.hd, h.n, n, streams);
    // Moves positions inside heads, giving [hd, n, H, B], the order in which cache_heads presents
    // keys and values.
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
    ggml_tensor * k = cache_heads(ctx, kv.cross, kv.cross.k, h, n_frames, layer);
    ggml_tensor * v = cache_heads(ctx, kv.cross, kv.cross.v, h, n_frames, layer);
    // Flash attention reads the cache's strided heads in place; only the plain products want them packed.
    if (streams == 1 && !flash) {
        k = ggml_cont(ctx, k);
        v = ggml_cont(ctx, v);
    }
    return g.matmul(b.cross_out_w, padded_attention(ctx, q, k, v, mask, flash, h));
}

// How a decoder graph writes its new keys and values and what its self-attention reads.
struct SelfWrite {
    int64_t n_past = 0;         // contiguous write at this position (single stream)
    ggml_tensor * rows = nullptr;  // or by index: I64, one per stream
    int64_t n_kv = 0;           // positions attended
    // Null when nothing has to be hidden, as for a single token whose n_kv positions are all
    // written.
    ggml_tensor * mask = nullptr;
};

// Stores the new keys and values in the cache and then attends over the cache, so past and new
// positions are read the same way. The reading views do not depend on the write nodes; only their
// place in the graph orders them. The writes must therefore be expanded into the graph before the
// attention is added, or a token would miss its own key and value.
ggml_tensor * self_attention(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const MoonshineDecBlock & b,
                             const MoonshineKvCache & kv, const Heads & h, int64_t layer, ggml_tensor * pos,
                             const SelfWrite & wr, bool flash) {
    ggml_context * ctx = g.ctx;
    const causal_lm::KvCache & c = kv.self;
    const int64_t streams = c.n_streams, n = x->ne[1] / streams;
    ggml_tensor * q = projected_heads(g, b.self_q_w, x, h, pos);  // [hd, H, n x B]
    ggml_tensor * k = projected_heads(g, b.self_k_w, x, h, pos);
    // Values need no split into heads here: a projected column already has the cache's row layout,
    // one head after another. Keys are split only for the rotation and joined again below.
    ggml_tensor * v = g.matmul(b.self_v_w, x);
    ggml_tensor * k_rows = ggml_reshape_3d(ctx, ggml_cont(ctx, k), h.d, n, streams);
    ggml_tensor * v_rows = ggml_reshape_3d(ctx, v, h.d, n, streams);
    if (wr.rows != nullptr) {
        // Each stream's single new row goes to the position its entry in wr.rows names, so the
        // graph does not fix the position and can serve successive steps.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache_rows(ctx, c, c.k, h.d, layer), k_rows, wr.rows));
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, cache_rows(ctx, c, c.v, h.d, layer), v_rows, wr.rows));
    } else {
        const size_t e = ggml_element_size(c.k);
        // With d = 8, n_ctx = 100, layer 2 and n_past = 5, writing starts at row 205, which is
        // value 1640. The offset has no stream factor, so this branch fits a cache of one stream
        // only. The position is fixed in the graph, and a different n_past needs a new one.
        const size_t offset = static_cast<size_t>(h.d) * e * static_cast<size_t>(wr.n_past + c.n_ctx * layer);
        const int64_t count = h.d * n;
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k_rows, ggml_view_1d(ctx, c.k, count, offset)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v_rows, ggml_view_1d(ctx, c.v, count, offset)));
    }
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, h.hd, h.n, n, streams), 0, 2, 1, 3));
    ggml_tensor * keys = cache_heads(ctx, c, c.k, h, wr.n_kv, layer);
    ggml_tensor * values = cache_heads(ctx, c, c.v, h, wr.n_kv, layer);
    return g.matmul(b.self_out_w, padded_attention(ctx, q, keys, values, wr.mask, flash, h));
}

// Every decoder layer and the final norm; x [d, n x B].
ggml_tensor * decoder_layers(Graph & g, ggml_cgraph * graph, ggml_tensor * x, const DecoderView & dec,
                             const MoonshineKvCache & kv, ggml_tensor * pos, const SelfWrite & wr, int64_t n_frames,
                             ggml_tensor * cross_mask, bool flash, bool record) {
    const Heads & h = dec.heads;
    char name[64];
    // Each layer applies self-attention, cross-attention and the feed-forward part in that order.
    // Every part normalises its input and adds its result to the unnormalised x.
    for (size_t l = 0; l < dec.blocks->size(); ++l) {
        const MoonshineDecBlock & b = (*dec.blocks)[l];
        const auto layer = static_cast<int64_t>(l);
        x = ggml_add(g.ctx, x,
                     self_attention(g, graph, g.norm(x, b.norm_self_w, nullptr), b, kv, h, layer, pos, wr, flash));
        x = ggml_add(g.ctx, x,
                     mha_cross_cached(g, g.norm(x, b.norm_cross_w, nullptr), b, kv, h, layer, n_frames, cross_mask,
                                      flash));
        x = ggml_add(g.ctx, x,
                     ffn_decoder_swiglu(g, g.norm(x, b.norm_ffn_w, nullptr), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b,
                                        dec.ffn_dim));
        // The names are set either way; recording as a stage is left to the prompt graph.
        std::snprintf(name, sizeof name, "dec.block.%d.out", static_cast<int>(l));
        if (record) g.stage(x, name, "decoder");
        else ggml_set_name(x, name);
    }
    return g.norm(x, dec.final_norm, nullptr);
}

// Both halves are checked because empty() looks at the self half alone.
bool caches_ready(const MoonshineKvCache & kv) { return !kv.empty() && kv.cross.k != nullptr; }

// The greedy choice for each column of the final states x, ending the graph.
ggml_tensor * step_argmax(const Graph & g, ggml_cgraph * graph, const DecoderView & dec, ggml_tensor * x) {
    // The head gives one column of scores per column of x, so argmax yields one token id per
    // stream. Marking it as an output keeps its memory from being reused before the caller reads
    // it.
    ggml_tensor * best = ggml_argmax(g.ctx, g.matmul(dec.head, x));
    ggml_set_name(best, "step.argmax");
    ggml_set_output(best);
    ggml_build_forward_expand(graph, best);
    return best;
}

}  // namespace

// The token embedding is passed twice, for the lookup and for the output head, so both share one
// matrix. The view points into w, which must outlive it.
DecoderView decoder_view(const MoonshineWeights & w, const MoonshineHParams & hp) {
    const int32_t hd = hp.dec_head_dim();
    return {"moonshine",      &w.dec_blocks,
            w.token_embd,     w.dec_final_norm_w,
            w.token_embd,     {hp.dec_d_model, hp.dec_n_heads, hd, hp.padded(hd), hp.n_rot(hd), hp.rope_theta},
            hp.dec_ffn_dim};
}

ggml_tensor * padded_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                               ggml_tensor * mask, bool flash, const Heads & h) {
    // The scale uses the true head width, not the padded one, since the padding adds nothing to
    // the products.
    const float scale = 1.0f / std::sqrt(static_cast<float>(h.hd));
    ggml_tensor * out = layers::attend(ctx, pad_head(ctx, q, h), pad_head(ctx, k, h), pad_head(ctx, v, h), mask, flash,
                                       scale);
    if (h.padded <= h.hd) return out;
    const int64_t n = out->ne[1];
    // Removes the padding from each head. With hd = 36, padded = 40 and 8 heads, a 320-wide column
    // is seen as [40, 8], the first 36 values of each head are kept, and the result is 288 wide.
    // The cut view has gaps between heads, so it must be packed before it can be reshaped.
    ggml_tensor * o = ggml_reshape_3d(ctx, out, h.padded, h.n, n);
    ggml_tensor * cut = ggml_view_3d(ctx, o, h.hd, h.n, n, o->nb[1], o->nb[2], 0);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, cut), h.d, n);
}


ggml_tensor * feed_forward_gelu(const Graph & g, ggml_tensor * x, const MoonshineEncBlock & b) {
    return g.linear(b.fc2_w, ggml_gelu_erf(g.ctx, g.linear(b.fc1_w, x, b.fc1_b)), b.fc2_b);
}

// Output lengths of the three unpadded convolutions, (in - k) / s + 1 each. For example, 16000
// samples with kernels 127, 7, 3 and strides 64, 3, 2 give 249, 81 and 40. At the first stage that
// does not fit, that entry and the later ones stay 0, so t[2] > 0 means that all three fit. A
// stride below 1 is refused before it can divide.
std::array<int64_t, 3> stem_frames(const MoonshineHParams & hp, int64_t n_samples) {
    std::array<int64_t, 3> t{0, 0, 0};
    if (hp.conv_stem_kernel_sizes.size() < 3 || hp.conv_stem_strides.size() < 3) return t;
    int64_t in = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_stem_kernel_sizes[i], s = hp.conv_stem_strides[i];
        // Integer division truncates towards zero: an input shorter than the kernel would still count one frame.
        if (in < k || k < 1 || s < 1) return t;
        in = t[i] = (in - k) / s + 1;
    }
    return t;
}

ggml_tensor * ffn_decoder_swiglu(const Graph & g, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                                 ggml_tensor * fc2_w, ggml_tensor * fc2_b, int64_t ffn_dim) {
    ggml_context * ctx = g.ctx;
    ggml_tensor * c = g.linear(fc1_w, x, fc1_b);  // [2 x ffn, n]
    // A column of fc1 holds the values first and the gate second: with ffn_dim = 4, entries 0 to 3
    // and 4 to 7. Both are views that skip over the other half. The gate passes through SiLU and
    // scales the values element by element, so fc1 must give exactly 2 * ffn_dim outputs.
    ggml_tensor * value = ggml_view_2d(ctx, c, ffn_dim, c->ne[1], c->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(ctx, c, ffn_dim, c->ne[1], c->nb[1], static_cast<size_t>(ffn_dim) * c->nb[0]);
    return g.linear(fc2_w, ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, gate)), value), fc2_b);
}

MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int n_samples, bool flash) {
    MoonshineEncoderGraph out;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                n_samples);
        return out;
    }
    // The lengths are worked out before any tensor is made, because the reshapes below need them
    // and too short an input has to be refused first.
    const std::array<int64_t, 3> t = stem_frames(hp, n_samples);
    if (t[2] <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return out;
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    const std::vector<int32_t> & ch = hp.conv_stem_channels;
    const std::vector<int32_t> & s = hp.conv_stem_strides;
    const int64_t d = hp.enc_d_model, frames = t[2];
    out.audio = g.input(GGML_TYPE_F32, "enc.audio.in", n_samples);
    g.stage(out.audio, "enc.audio.in");
    // One position per frame left after the stem, not per sample; the caller fills it.
    out.pos_ids = g.input(GGML_TYPE_I32, "enc.pos_ids", frames);

    // The stem keeps time innermost for its convolutions and channels innermost between them.
    ggml_tensor * x = ggml_tanh(ctx, conformer::conv_1d_f32(g, w.conv0_w, ggml_reshape_2d(ctx, out.audio, n_samples, 1),
                                                            s[0], 0, 1));
    x = g.stage(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, t[0], ch[0]))), "enc.conv1.out");
    // ggml groups along the third dimension, which is 1 here, so the mean and variance run over
    // all channels and frames together. Every frame thus depends on the whole input, and padding
    // the audio would change them all. The reshape also needs the first convolution's channel
    // count to equal enc_d_model.
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, d, t[0], 1, 1), hp.groupnorm_num_groups, hp.groupnorm_eps);
    x = g.stage(ggml_add(ctx, ggml_mul(ctx, x, w.conv_norm_w), w.conv_norm_b), "enc.groupnorm.out");
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, t[0])));
    x = conformer::conv_1d_f32(g, w.conv1_w, x, s[1], 0, 1);
    // The bias becomes [1, channels] so that it broadcasts over time, which is innermost at this
    // point.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, x, t[1], ch[1]), ggml_reshape_2d(ctx, w.conv1_b, 1, ch[1])));
    x = g.stage(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");
    x = conformer::conv_1d_f32(g, w.conv2_w, ggml_cont(ctx, ggml_transpose(ctx, x)), s[2], 0, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, x, t[2], ch[2]), ggml_reshape_2d(ctx, w.conv2_b, 1, ch[2])));
    x = g.stage(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv3.out");  // [d, T]

    const Heads h = encoder_heads(hp);
    char name[64];
    // No mask is passed, so each frame attends to all frames, earlier and later. The frames are
    // assumed to belong to one utterance without padding.
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
        const MoonshineEncBlock & b = w.enc_blocks[static_cast<size_t>(l)];
        ggml_tensor * a = g.norm(x, b.norm_attn_w, nullptr);
        ggml_tensor * q = by_head(ctx, projected_heads(g, b.attn_q_w, a, h, out.pos_ids));
        ggml_tensor * k = by_head(ctx, projected_heads(g, b.attn_k_w, a, h, out.pos_ids));
        ggml_tensor * v = by_head(ctx, projected_heads(g, b.attn_v_w, a, h, nullptr));
        x = ggml_add(ctx, x, g.matmul(b.attn_out_w, padded_attention(ctx, q, k, v, nullptr, flash, h)));
        x = ggml_add(ctx, x, feed_forward_gelu(g, g.norm(x, b.norm_ffn_w, nullptr), b));
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        g.stage(x, name);
    }
    out.out = g.stage(g.norm(x, w.enc_final_norm_w, nullptr), "enc.final");
    ggml_set_output(out.out);
    out.graph = layers::new_graph(ctx, kEncoderNodes, "moonshine encoder");
    // out.out is already set here while graph is null and n_enc_frames has not been filled in, so
    // callers have to test graph.
    if (out.graph == nullptr) return out;
    ggml_build_forward_expand(out.graph, out.out);
    out.dumped = std::move(g.dumped);
    out.n_enc_frames = static_cast<int32_t>(frames);
    return out;
}

// Writes the keys and values of one utterance's frames into each layer's cross rows. The graph has
// no output tensor; its result is the changed cache. n_enc_frames may be below n_cross, and the
// rows after it keep their old contents, so the decoder graphs must be given the same frame count.
// Setting cross_ready after the compute is left to the caller.
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const DecoderView & dec, MoonshineKvCache & cache,
                                           int n_enc_frames) {
    MoonshineCrossKvGraph out;
    if (ctx == nullptr || n_enc_frames <= 0 || !caches_ready(cache) || n_enc_frames > cache.n_cross()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", dec.family,
                static_cast<void *>(ctx), n_enc_frames);
        return out;
    }
    char what[64];
    std::snprintf(what, sizeof what, "%s cross_kv", dec.family);
    ggml_cgraph * graph = layers::new_graph(ctx, kCrossNodes, what);
    if (graph == nullptr) return out;
    const Graph g(ctx);
    const int64_t d = dec.heads.d;
    out.encoder_out = g.input(GGML_TYPE_F32, "dec.encoder_out", d, n_enc_frames);
    const size_t e = ggml_element_size(cache.cross.k);
    for (size_t l = 0; l < dec.blocks->size(); ++l) {
        const MoonshineDecBlock & b = (*dec.blocks)[l];
        // With d = 8 and n_cross = 100, layer 2 starts at value 1600, even if fewer frames are
        // written. The layout is that of a cache with one stream.
        const size_t offset = static_cast<size_t>(d * cache.n_cross()) * l * e;
        const int64_t count = d * n_enc_frames;
        // The copy also converts the product to the cache's element type when that is F16.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, g.matmul(b.cross_k_w, out.encoder_out),
                                                  ggml_view_1d(ctx, cache.cross.k, count, offset)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, g.matmul(b.cross_v_w, out.encoder_out),
                                                  ggml_view_1d(ctx, cache.cross.v, count, offset)));
    }
    out.graph = graph;
    return out;
}

MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const DecoderView & dec,
                                                   MoonshineKvCache & cache, int max_enc_frames, int n_streams) {
    MoonshineCrossKvGraph out;
    // The frame and stream counts must match the cache exactly, since the copies below fill whole
    // layers and source and target need the same number of elements. Shorter utterances are padded
    // by the caller and hidden later by the cross mask.
    if (ctx == nullptr || max_enc_frames <= 0 || n_streams < 1 || !caches_ready(cache) ||
        max_enc_frames != cache.n_cross() || n_streams != cache.n_streams())
        return out;
    char what[64];
    std::snprintf(what, sizeof what, "%s cross_kv(batched)", dec.family);
    ggml_cgraph * graph = layers::new_graph(ctx, kCrossBatchedNodes, what);
    if (graph == nullptr) return out;
    const Graph g(ctx);
    const int64_t d = dec.heads.d;
    out.encoder_out = g.input(GGML_TYPE_F32, "dec.encoder_out", d, max_enc_frames, n_streams);
    for (size_t l = 0; l < dec.blocks->size(); ++l) {
        const MoonshineDecBlock & b = (*dec.blocks)[l];
        const auto layer = static_cast<int64_t>(l);
        ggml_build_forward_expand(graph, ggml_cpy(ctx, g.matmul(b.cross_k_w, out.encoder_out),
                                                  cache_rows(ctx, cache.cross, cache.cross.k, d, layer)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, g.matmul(b.cross_v_w, out.encoder_out),
                                                  cache_rows(ctx, cache.cross, cache.cross.v, d, layer)));
    }
    out.graph = graph;
    return out;
}

// Decodes n_tokens at once, starting at position n_past, which suits a prompt. The new rows are
// written contiguously, so n_past is part of the graph. The cache's counters are not advanced
// here.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const DecoderView & dec, MoonshineKvCache & cache,
                                             int n_tokens, int n_past, int n_enc_frames, bool want_argmax, bool flash) {
    MoonshineDecoderGraph out;
    if (ctx == nullptr || n_tokens <= 0 || n_enc_frames <= 0 || n_past < 0 || !caches_ready(cache) ||
        cache.n_streams() != 1 || n_enc_frames > cache.n_cross()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", dec.family,
                static_cast<void *>(ctx), n_tokens, n_enc_frames);
        return out;
    }
    const int n_kv = n_tokens + n_past;
    if (n_kv > cache.n_ctx()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", dec.family, n_kv, cache.n_ctx());
        return out;
    }
    Graph g(ctx, 1e-5f, debug::enabled() && n_past == 0);
    out.token_ids = g.input(GGML_TYPE_I32, "dec.token_ids", n_tokens);
    out.pos_ids = g.input(GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    ggml_tensor * mask = nullptr;
    // One token may see all n_kv positions and needs no mask. With n_past = 3 and two tokens the
    // mask is [5, 2], and its first row has to hide position 4. The caller fills it as F32; the
    // cast gives the F16 that the step graphs take directly.
    if (n_tokens >= 2) {
        out.causal_mask = g.input(GGML_TYPE_F32, "dec.causal_mask", n_kv, n_tokens);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    char what[64];
    std::snprintf(what, sizeof what, "%s decoder_kv", dec.family);
    ggml_cgraph * graph = layers::new_graph(ctx, kDecoderNodes, what);
    if (graph == nullptr) return out;
    ggml_tensor * x = g.stage(ggml_get_rows(ctx, dec.token_embd, out.token_ids), "dec.token_emb", "decoder");
    // Scaling by one changes no value; it yields a separate tensor to carry the second stage name.
    x = g.stage(ggml_scale(ctx, x, 1.0f), "dec.embed_sum", "decoder");
    const SelfWrite wr{n_past, nullptr, n_kv, mask};
    // No cross mask is needed, because only the first n_enc_frames rows of the cross cache are
    // viewed.
    x = decoder_layers(g, graph, x, dec, cache, out.pos_ids, wr, n_enc_frames, nullptr, flash, true);
    x = g.stage(x, "dec.out_before_head", "decoder");
    ggml_tensor * logits = g.stage(g.matmul(dec.head, x), "dec.logits_raw", "decoder");
    // The meaning of out.out depends on this choice: raw logits for every token together with the
    // greedy choice, or log-probabilities for every token and no argmax.
    if (want_argmax) {
        out.out = logits;
        ggml_tensor * last = logits;
        // Only the last token predicts something new. Of four tokens, the column at 3 * nb[1] is
        // copied out and searched.
        if (n_tokens > 1)
            last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0],
                                               static_cast<size_t>(n_tokens - 1) * logits->nb[1]));
        out.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, last, logits->ne[0], 1));
        ggml_set_name(out.argmax, "dec.argmax");
        ggml_set_output(out.out);
        ggml_set_output(out.argmax);
        ggml_build_forward_expand(graph, out.out);
        ggml_build_forward_expand(graph, out.argmax);
    } else {
        out.out = g.stage(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits", "decoder");
        ggml_set_output(out.out);
        ggml_build_forward_expand(graph, out.out);
    }
    out.dumped = std::move(g.dumped);
    out.graph = graph;
    return out;
}

// Decodes one token with its position given as input. The same graph can run again for later
// tokens until the position reaches max_n_kv, with the token, position, row index and mask set
// anew each time.
MoonshineStepGraph build_step_graph(ggml_context * ctx, const DecoderView & dec, MoonshineKvCache & cache,
                                    int max_n_kv, int n_enc_frames, bool flash) {
    MoonshineStepGraph out;
    if (ctx == nullptr || max_n_kv <= 0 || n_enc_frames <= 0 || !caches_ready(cache) || cache.n_streams() != 1 ||
        n_enc_frames > cache.n_cross()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", dec.family, max_n_kv,
                n_enc_frames);
        return out;
    }
    if (max_n_kv > cache.n_ctx()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", dec.family, max_n_kv,
                cache.n_ctx());
        return out;
    }
    Graph g(ctx);
    out.token_id = g.input(GGML_TYPE_I32, "step.token_id", 1);
    out.pos_id = g.input(GGML_TYPE_I32, "step.pos_id", 1);
    out.kv_idx = g.input(GGML_TYPE_I64, "step.kv_idx", 1);
    // The attention reads all max_n_kv rows, including those not yet written, so the mask must
    // hide them. At position 3 with a width of 8, entries 0 to 3 are open and 4 to 7 hidden.
    out.mask = g.input(GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    char what[64];
    std::snprintf(what, sizeof what, "%s step", dec.family);
    ggml_cgraph * graph = layers::new_graph(ctx, kDecoderNodes, what);
    if (graph == nullptr) return out;
    ggml_tensor * x = ggml_get_rows(ctx, dec.token_embd, out.token_id);
    const SelfWrite wr{0, out.kv_idx, max_n_kv, out.mask};
    x = decoder_layers(g, graph, x, dec, cache, out.pos_id, wr, n_enc_frames, nullptr, flash, false);
    out.argmax = step_argmax(g, graph, dec, x);
    out.n_kv = max_n_kv;
    out.graph = graph;
    return out;
}

// The step graph for several streams, one token each. Every stream has its own position, row index
// and masks, so streams of different lengths can advance together. The stream count must equal the
// cache's, because it fixes the offsets of the views.
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const DecoderView & dec,
                                                   MoonshineKvCache & cache, int max_n_kv, int max_enc_frames,
                                                   int n_streams, bool flash) {
    MoonshineBatchedStepGraph out;
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", dec.family);
        return out;
    }
    if (ctx == nullptr || max_n_kv <= 0 || max_enc_frames <= 0 || n_streams < 1 || !caches_ready(cache) ||
        max_n_kv > cache.n_ctx() || max_enc_frames > cache.n_cross() || n_streams != cache.n_streams())
        return out;
    Graph g(ctx);
    out.token_ids = g.input(GGML_TYPE_I32, "step.token_ids", n_streams);
    out.pos_ids = g.input(GGML_TYPE_I32, "step.pos_ids", n_streams);
    // The second dimension matches the stream dimension of the [d, 1, B] rows being written, so
    // each stream gets its own target row.
    out.kv_idx = g.input(GGML_TYPE_I64, "step.kv_idx", 1, n_streams);
    // The two middle dimensions of 1 broadcast the mask over the heads and the single query; the
    // last selects the stream.
    out.self_mask = g.input(GGML_TYPE_F16, "step.self_mask", max_n_kv, 1, 1, n_streams);
    out.cross_mask = g.input(GGML_TYPE_F16, "step.cross_mask", max_enc_frames, 1, 1, n_streams);
    // Uploaded once for every step: as an output its memory is never handed to later nodes.
    ggml_set_output(out.cross_mask);
    char what[64];
    std::snprintf(what, sizeof what, "%s step(batched)", dec.family);
    ggml_cgraph * graph = layers::new_graph(ctx, kStepBatchedNodes, what);
    if (graph == nullptr) return out;
    ggml_tensor * x = ggml_get_rows(ctx, dec.token_embd, out.token_ids);  // [d, B]
    // n_past stays 0 and unused, since the rows are addressed through kv_idx.
    const SelfWrite wr{0, out.kv_idx, max_n_kv, out.self_mask};
    x = decoder_layers(g, graph, x, dec, cache, out.pos_ids, wr, max_enc_frames, out.cross_mask, true, false);
    out.argmax = step_argmax(g, graph, dec, x);
    out.n_kv = max_n_kv;
    out.n_streams = n_streams;
    out.graph = graph;
    return out;
}

}  // namespace transcribe::moonshine
