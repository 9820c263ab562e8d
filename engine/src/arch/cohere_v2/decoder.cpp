/*
 * Builds the decoder's ggml graphs and fills their inputs. KvCache holds one stream's keys and
 * values; the graph from build_cross_kv_graph fills its cross part from the encoder output, and
 * must run before a decode graph reads it. Decode graphs add to the self part in one of two ways.
 * With static_capacity set, write positions are inputs, so one graph can serve successive steps
 * through fill_static_step_inputs. Otherwise n_past is fixed in the graph's views and
 * fill_decode_inputs supplies the rest.
 */
#include "arch/cohere_v2/decoder.h"

#include "arch/cohere_v2/encoder.h"
#include "base/backend.h"
#include "base/dump.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::cohere_v2 {
namespace {

constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

struct Builder {
    ggml_context * ctx;
    const HParams & hp;
    const DecodeOptions & opt;
    DecodeGraph & out;
    bool dumping;

    ggml_tensor * rms(ggml_tensor * x, ggml_tensor * w) const {
        return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w);
    }
    // The activations a product reads, on rows of a longer stride when asked.
    ggml_tensor * rows(ggml_tensor * x) const {
        // The padding is cut off again by the view, so the values stay the same and only the
        // stride grows: rows of 1024 floats go from 4096 to 4112 bytes apart.
        if (!opt.pad_rows) return x;
        ggml_tensor * padded = ggml_pad(ctx, x, 4, 0, 0, 0);
        return ggml_view_2d(ctx, padded, x->ne[0], x->ne[1], padded->nb[1], 0);
    }
    void mark(ggml_tensor * t, const std::string & name) {
        if (!dumping) return;
        ggml_set_name(t, name.c_str());
        out.dumps.emplace_back(name, debug::mark_tensor_for_dump(t));
    }
    ggml_tensor * input(ggml_type type, const char * name, int64_t ne0, int64_t ne1 = 1) const {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    }
};

// One layer's slice [ne0, ne1, ne2] of a 4-D cache tensor.
ggml_tensor * layer_view(ggml_context * ctx, ggml_tensor * t, int64_t ne0, int64_t ne1, int64_t ne2, int layer,
                         size_t offset = 0) {
    // The strides are those of the cache, not of the requested shape, so a view shorter than the
    // capacity still steps correctly from head to head. The offset is in bytes within the layer.
    return ggml_view_3d(ctx, t, ne0, ne1, ne2, t->nb[1], t->nb[2], static_cast<size_t>(layer) * t->nb[3] + offset);
}

// Attention of one stream's queries q [Dh, X, Hq] over keys [Dh, N, Hk] and
// values [N, Dh, Hk] -> [Dh x Hq, X].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values, ggml_tensor * mask,
                     float scale) {
    const int64_t dh = q->ne[0], x = q->ne[1], hq = q->ne[2];
    // The products broadcast over heads: with 8 query heads and 2 key/value heads, each key/value
    // head serves 4 query heads. Hq must therefore be a multiple of Hk.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, keys, q), mask, scale, 0.0f);
    // Values are stored with time as their first dimension, so this product sums over time
    // directly, with no transpose of the cache.
    ggml_tensor * o = ggml_mul_mat(ctx, values, probs);  // [Dh, X, Hq]
    // For a single token the data already lie head after head in memory, so the permute and the
    // copy are skipped.
    if (x != 1) o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, o, dh * hq, x);
}

// Streams are laid one after another along the token dimension, in the order of the rows they came
// from. At least one part is required.
ggml_tensor * join(ggml_context * ctx, const std::vector<ggml_tensor *> & parts) {
    ggml_tensor * all = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) all = ggml_concat(ctx, all, parts[i], 1);
    return all;
}

}  // namespace

bool KvCache::init(ggml_backend_t backend, const HParams & hp, int32_t self, int32_t cross, ggml_type t) {
    // An earlier allocation is released first, so init can be called again to change the capacity.
    free();
    // The last field is no_alloc: this context holds only tensor descriptions, and their data come
    // from the backend buffer allocated below.
    const ggml_init_params params = {8 * ggml_tensor_overhead() + 256, nullptr, true};
    ctx.reset(ggml_init(params));
    if (!ctx) return false;
    const int64_t dh = hp.dec_head_dim, hkv = hp.dec_n_kv_heads, hq = hp.dec_n_heads, layers = hp.dec_n_layers;
    self_k = ggml_new_tensor_4d(ctx.get(), t, dh, self, hkv, layers);
    // Keys keep one position's Dh numbers together, while values put time first, which suits the
    // product in attend. A new position is thus a short row in each head for keys, but single
    // elements spread n_self apart for values.
    self_v = ggml_new_tensor_4d(ctx.get(), t, self, dh, hkv, layers);
    cross_k = ggml_new_tensor_4d(ctx.get(), t, dh, cross, hq, layers);
    cross_v = ggml_new_tensor_4d(ctx.get(), t, cross, dh, hq, layers);
    ggml_set_name(self_k, "dec.cache.self_k");
    ggml_set_name(self_v, "dec.cache.self_v");
    ggml_set_name(cross_k, "dec.cache.cross_k");
    ggml_set_name(cross_v, "dec.cache.cross_v");
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) {
        free();
        return false;
    }
    // Static steps also multiply rows not yet written, with an attention weight of 0. Zeros keep
    // those products at 0, where a leftover NaN would spread into the result.
    ggml_backend_buffer_clear(buffer.get(), 0);
    n_self = self;
    n_cross = cross;
    type = t;
    return true;
}

void KvCache::free() {
    // The buffer goes before the context that describes its tensors, and the raw tensor pointers
    // are cleared because they die with the context.
    buffer.reset();
    ctx.reset();
    self_k = self_v = cross_k = cross_v = nullptr;
    n_self = n_cross = 0;
}

int32_t static_step_window(int32_t needed, int32_t capacity) {
    // Doubling from 64 keeps the number of different graph shapes small: 100 needed positions give
    // 128, or 120 if that is the capacity. The 64-bit count cannot overflow while doubling past a
    // large 32-bit request.
    int64_t y = 64;
    while (y < needed) y *= 2;
    return static_cast<int32_t>(std::min<int64_t>(capacity, y));
}

// The input has exactly n_cross frames, so the cache must have been initialised for this encoder
// output's length.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & cache) {
    CrossKvGraph out;
    out.graph = ggml_new_graph_custom(ctx, 1024, false);
    const int64_t dh = hp.dec_head_dim, hq = hp.dec_n_heads, n = cache.n_cross;
    out.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n);
    ggml_set_name(out.input, "dec.cross.enc_in");
    ggml_set_input(out.input);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        const DecBlock & b = w.dec_blocks[static_cast<size_t>(i)];
        ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_k_w, out.input), dh, hq, n);
        // Only the keys are normalised; the values are cached just as projected.
        k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.dec_rms_norm_eps), b.cross_k_norm);
        ggml_tensor * v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_v_w, out.input), dh, hq, n);
        // The permutes bring both to the cache layout: keys from [Dh, Hq, N] to [Dh, N, Hq],
        // values to [N, Dh, Hq]. The copies are the graph's only results, so each is added to it
        // explicitly.
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, ggml_permute(ctx, k, 0, 2, 1, 3),
                                                      layer_view(ctx, cache.cross_k, dh, n, hq, i)));
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, ggml_permute(ctx, v, 1, 2, 0, 3),
                                                      layer_view(ctx, cache.cross_v, n, dh, hq, i)));
    }
    return out;
}

DecodeGraph build_decode_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const std::vector<DecStream> & streams, const DecodeOptions & opt) {
    DecodeGraph out;
    out.graph = ggml_new_graph_custom(ctx, 16384, false);
    Builder b{ctx, hp, opt, out, opt.dump && debug::enabled()};
    // The R rows hold X tokens for each stream in turn, so stream s starts at row s * X.
    const int64_t X = opt.n_tokens, S = static_cast<int64_t>(streams.size()), R = X * S;
    const int64_t dh = hp.dec_head_dim, hq = hp.dec_n_heads, hkv = hp.dec_n_kv_heads;
    const bool is_static = opt.static_capacity > 0;
    // The usual attention scaling; a head size of 64 gives 0.125.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    const size_t f = sizeof(float);

    out.tokens = b.input(GGML_TYPE_I32, "dec.tokens", R);
    ggml_tensor * cos = nullptr, * sin = nullptr;
    if (is_static) {
        out.positions = b.input(GGML_TYPE_I32, "dec.positions", R);
        for (int64_t s = 0; s < S; ++s) {
            const KvCache & c = *streams[static_cast<size_t>(s)].cache;
            // A window below 1 means the whole cache. The row inputs below have room for one
            // position per stream, so a static graph takes one token per stream.
            const int64_t n = opt.window < 1 ? c.n_self : std::min<int64_t>(c.n_self, opt.window);
            out.k_rows.push_back(b.input(GGML_TYPE_I64, "dec.k_rows", 1));
            out.v_rows.push_back(b.input(GGML_TYPE_I64, "dec.v_rows", dh * hkv));
            out.kv_masks.push_back(b.input(GGML_TYPE_F32, "dec.kv_mask", n, 1));
        }
    } else {
        out.rope_cos = b.input(GGML_TYPE_F32, "dec.rope.cos", dh, R);
        out.rope_sin = b.input(GGML_TYPE_F32, "dec.rope.sin", dh, R);
        cos = ggml_reshape_3d(ctx, out.rope_cos, dh, 1, R);
        sin = ggml_reshape_3d(ctx, out.rope_sin, dh, 1, R);
        // One mask serves all streams, sized by the first one's past, so with X > 1 the streams
        // must have equal n_past. With X = 1 there is no mask and their pasts may differ.
        if (X > 1) out.causal_mask = b.input(GGML_TYPE_F32, "dec.causal_mask", streams[0].n_past + X, X);
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.dec_embed, out.tokens);  // [d, R]
    b.mark(x, "dec.token_emb");
    // The static path computes the rotation from the position input, while the other reads
    // precomputed cos and sin tables. Either way the third dimension of t is the token row.
    auto rotate = [&](ggml_tensor * t) {
        if (!is_static) return rope(ctx, t, cos, sin);
        return ggml_rope_ext(ctx, t, out.positions, nullptr, static_cast<int>(dh), GGML_ROPE_TYPE_NEOX, 0,
                             hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };

    for (int i = 0; i < hp.dec_n_layers; ++i) {
        const DecBlock & blk = w.dec_blocks[static_cast<size_t>(i)];
        ggml_tensor * t = b.rows(b.rms(x, blk.norm_self));
        ggml_tensor * q, * k, * v;
        // With a merged projection one product yields queries, keys and values side by side in
        // each row. For Dh = 64, 8 query heads and 2 key/value heads, keys start at float 512 and
        // values at float 640.
        if (blk.self_qkv_w != nullptr) {
            ggml_tensor * qkv = ggml_mul_mat(ctx, blk.self_qkv_w, t);
            q = ggml_view_3d(ctx, qkv, dh, hq, R, dh * f, qkv->nb[1], 0);
            k = ggml_view_3d(ctx, qkv, dh, hkv, R, dh * f, qkv->nb[1], static_cast<size_t>(dh * hq) * f);
            v = ggml_view_3d(ctx, qkv, dh, hkv, R, dh * f, qkv->nb[1], static_cast<size_t>(dh * (hq + hkv)) * f);
        } else {
            q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, blk.self_q_w, t), dh, hq, R);
            k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, blk.self_k_w, t), dh, hkv, R);
            v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, blk.self_v_w, t), dh, hkv, R);
        }
        // Keys are rotated before they are cached, so later steps use them as stored and need no
        // position for old tokens.
        q = rotate(b.rms(q, blk.self_q_norm));
        k = rotate(b.rms(k, blk.self_k_norm));
        std::vector<ggml_tensor *> parts;
        for (int64_t s = 0; s < S; ++s) {
            const DecStream & st = streams[static_cast<size_t>(s)];
            const KvCache & c = *st.cache;
            const size_t row = static_cast<size_t>(s * X);
            ggml_tensor * qs = ggml_permute(ctx, ggml_view_3d(ctx, q, dh, hq, X, q->nb[1], q->nb[2], row * q->nb[2]),
                                            0, 2, 1, 3);  // [Dh, X, Hq]
            ggml_tensor * ks = ggml_view_3d(ctx, k, dh, hkv, X, k->nb[1], k->nb[2], row * k->nb[2]);
            ggml_tensor * vs = ggml_view_3d(ctx, v, dh, hkv, X, v->nb[1], v->nb[2], row * v->nb[2]);
            ggml_tensor * keys, * values, * mask;
            if (is_static) {
                const int64_t n = out.kv_masks[static_cast<size_t>(s)]->ne[0];
                ggml_tensor * kd = layer_view(ctx, c.self_k, dh, c.n_self, hkv, i);
                // Swapping the two strides turns [Dh, Hkv, 1] into [Dh, 1, Hkv] without a copy,
                // giving one row per head to write at the row index.
                ggml_tensor * kw = ggml_set_rows(ctx, kd, ggml_view_3d(ctx, ks, dh, 1, hkv, ks->nb[2], ks->nb[1], 0),
                                                 out.k_rows[static_cast<size_t>(s)]);
                // The layer's values are seen as one long column of single elements, because the
                // new position's numbers are not adjacent in this layout.
                ggml_tensor * vd = ggml_view_2d(ctx, c.self_v, 1, int64_t{c.n_self} * dh * hkv, c.self_v->nb[0],
                                                static_cast<size_t>(i) * c.self_v->nb[3]);
                ggml_tensor * vw =
                    ggml_set_rows(ctx, vd, ggml_view_2d(ctx, vs, 1, dh * hkv, f, 0), out.v_rows[static_cast<size_t>(s)]);
                // The views are taken from the results of the writes, not from the cache tensors.
                // That makes each read depend on its write; views of the cache itself would leave
                // the order open.
                keys = ggml_view_3d(ctx, kw, dh, n, hkv, kd->nb[1], kd->nb[2], 0);
                values = ggml_view_3d(ctx, vw, n, dh, hkv, c.self_v->nb[1], c.self_v->nb[2], 0);
                mask = out.kv_masks[static_cast<size_t>(s)];
            } else {
                const int64_t p = st.n_past;
                // The copies are added to the graph here, ahead of the attention that reads the
                // cache. No tensor dependency links the two, so this order is what lets the
                // current tokens see their own keys and values.
                ggml_build_forward_expand(
                    out.graph, ggml_cpy(ctx, ggml_permute(ctx, ks, 0, 2, 1, 3),
                                        layer_view(ctx, c.self_k, dh, X, hkv, i, static_cast<size_t>(p) * c.self_k->nb[1])));
                ggml_build_forward_expand(
                    out.graph, ggml_cpy(ctx, ggml_permute(ctx, vs, 1, 2, 0, 3),
                                        layer_view(ctx, c.self_v, X, dh, hkv, i, static_cast<size_t>(p) * c.self_v->nb[0])));
                // The range covers the p cached positions and the X new ones; attention over X > 1
                // tokens relies on the causal mask to hide later ones.
                keys = layer_view(ctx, c.self_k, dh, p + X, hkv, i);
                values = layer_view(ctx, c.self_v, p + X, dh, hkv, i);
                mask = out.causal_mask;
            }
            parts.push_back(attend(ctx, qs, keys, values, mask, scale));
        }
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, blk.self_out_w, b.rows(join(ctx, parts))));

        t = b.rows(b.rms(x, blk.norm_cross));
        // Cross-attention queries are normalised but not rotated, matching the cached cross keys,
        // which carry no rotation either.
        q = b.rms(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, blk.cross_q_w, t), dh, hq, R), blk.cross_q_norm);
        parts.clear();
        for (int64_t s = 0; s < S; ++s) {
            const KvCache & c = *streams[static_cast<size_t>(s)].cache;
            const size_t row = static_cast<size_t>(s * X);
            ggml_tensor * qs = ggml_permute(ctx, ggml_view_3d(ctx, q, dh, hq, X, q->nb[1], q->nb[2], row * q->nb[2]),
                                            0, 2, 1, 3);
            // Without a mask, each token attends to all n_cross encoder frames of its own stream.
            parts.push_back(attend(ctx, qs, layer_view(ctx, c.cross_k, dh, c.n_cross, hq, i),
                                   layer_view(ctx, c.cross_v, c.n_cross, dh, hq, i), nullptr, scale));
        }
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, blk.cross_out_w, b.rows(join(ctx, parts))));

        t = b.rows(b.rms(x, blk.norm_ff));
        // Both forms compute the same function: the gate goes through SiLU and multiplies the
        // other half. The merged weight saves one matrix product by yielding both halves at once.
        ggml_tensor * h = blk.ffn_gate_up_w != nullptr
                              ? ggml_swiglu(ctx, ggml_mul_mat(ctx, blk.ffn_gate_up_w, t))
                              : ggml_swiglu_split(ctx, ggml_mul_mat(ctx, blk.ffn_gate_w, t), ggml_mul_mat(ctx, blk.ffn_up_w, t));
        if (opt.dump_swiglu) b.mark(h, "dec.block." + std::to_string(i) + ".mlp.swiglu");
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, blk.ffn_down_w, b.rows(h)));
        b.mark(x, "dec.block." + std::to_string(i) + ".out");
    }
    ggml_tensor * t = b.rms(x, w.dec_final_norm);
    b.mark(t, "dec.out_before_head");
    // The token embedding doubles as the output projection, so each row gets one score per
    // vocabulary entry.
    out.logits = ggml_mul_mat(ctx, w.dec_embed, b.rows(t));
    b.mark(out.logits, "dec.logits_raw");
    out.argmax = ggml_argmax(ctx, out.logits);
    // Marking both as outputs keeps the allocator from reusing their memory before they are read.
    ggml_set_output(out.logits);
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(out.graph, out.argmax);
    // Marked dump tensors may have no consumer in the graph, so they are added explicitly to be
    // computed.
    for (const auto & [name, tensor] : out.dumps) ggml_build_forward_expand(out.graph, tensor);
    return out;
}

// Serves graphs built without static_capacity, since only those have the rope table inputs. X and
// the stream order must match those of the build, and tokens must hold X ids per stream.
void fill_decode_inputs(const DecodeGraph & g, const HParams & hp, const std::vector<DecStream> & streams, int32_t X,
                        const std::vector<int32_t> & tokens) {
    ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    const size_t dh = static_cast<size_t>(hp.dec_head_dim), block = dh * static_cast<size_t>(X);
    std::vector<float> cos(block * streams.size()), sin(cos.size()), c, s;
    for (size_t i = 0; i < streams.size(); ++i) {
        // Each stream's tables start at its own n_past and fill its own block, so streams of
        // different length get the right positions.
        rope_tables(hp.dec_rope_theta, hp.dec_head_dim, streams[i].n_past, X, c, s);
        std::copy(c.begin(), c.end(), cos.begin() + static_cast<ptrdiff_t>(i * block));
        std::copy(s.begin(), s.end(), sin.begin() + static_cast<ptrdiff_t>(i * block));
    }
    ggml_backend_tensor_set(g.rope_cos, cos.data(), 0, cos.size() * sizeof(float));
    ggml_backend_tensor_set(g.rope_sin, sin.data(), 0, sin.size() * sizeof(float));
    if (g.causal_mask == nullptr) return;
    const int64_t past = streams[0].n_past, cols = g.causal_mask->ne[0];
    // Row r may see columns 0 to past + r. With past 2 and X 3 there are 5 columns: row 0 hides
    // columns 3 and 4, row 1 hides column 4, and row 2 hides nothing.
    std::vector<float> mask(static_cast<size_t>(cols * X), 0.0f);
    for (int64_t r = 0; r < X; ++r)
        for (int64_t j = r + past + 1; j < cols; ++j) mask[static_cast<size_t>(r * cols + j)] = kMinusInf;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
}

// Takes one token per stream. Each n_past must lie below both the cache capacity and the mask's
// window, or the new position could not be written or read back.
void fill_static_step_inputs(const DecodeGraph & g, const HParams & hp, const std::vector<DecStream> & streams,
                             const std::vector<int32_t> & tokens) {
    ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> positions;
    for (const DecStream & s : streams) positions.push_back(s.n_past);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const int64_t elements = int64_t{hp.dec_head_dim} * hp.dec_n_kv_heads;
    for (size_t i = 0; i < streams.size(); ++i) {
        const int64_t past = streams[i].n_past, n_self = streams[i].cache->n_self;
        ggml_backend_tensor_set(g.k_rows[i], &past, 0, sizeof(past));
        std::vector<int64_t> rows(static_cast<size_t>(elements));
        // Element m of the new value goes to past + m * n_self, matching the time-first layout.
        // With n_self 128 and past 5 the targets are 5, 133, 261 and so on.
        for (int64_t m = 0; m < elements; ++m) rows[static_cast<size_t>(m)] = past + m * n_self;
        ggml_backend_tensor_set(g.v_rows[i], rows.data(), 0, rows.size() * sizeof(int64_t));
        std::vector<float> mask(static_cast<size_t>(g.kv_masks[i]->ne[0]), 0.0f);
        // Positions up to and including the current one stay open. With a window of 64 and past 5,
        // entries 6 to 63 are hidden.
        for (size_t t = static_cast<size_t>(past) + 1; t < mask.size(); ++t) mask[t] = kMinusInf;
        ggml_backend_tensor_set(g.kv_masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
}

}  // namespace transcribe::cohere_v2
