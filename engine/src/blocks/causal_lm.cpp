/*
 * Builds the graph nodes of one decoder block; nothing is computed until the caller runs the
 * graph. The public functions describe their case in a Shape and hand it to one builder, which
 * checks it against the cache, projects the input, writes the new keys and values, and attends
 * over a view of the cache. The cache is the state shared between graphs: a prompt pass fills a
 * stream's positions and later steps read them back. Layers and streams are slices of the same two
 * tensors, located by byte offsets.
 */
#include "blocks/causal_lm.h"

#include "base/log.h"
#include "base/prec.h"

#include <cmath>

namespace transcribe::causal_lm {

namespace {

// How one shape writes the cache and what its attention reads.
struct Shape {
    // The public functions fill this by position in a braced list, so a change in field order must
    // be repeated in each of them.
    const char * name;  // for messages
    int64_t tokens;     // per stream
    int64_t streams;
    int64_t n_kv;          // positions attention covers
    int64_t first_stream;  // the first cache stream touched
    bool indexed;          // written at `rows`, else to positions 0..T-1
    ggml_tensor * rows;
    bool flash;
    bool last_only;
};

// Runs before any node is made, because ggml asserts on a view or reshape that does not fit
// instead of returning an error. The mask is not examined here.
bool fits(const ggml_tensor * x, const BlockParams & p, const KvCache & cache, int32_t layer,
          const ggml_tensor * positions, const Shape & s) {
    if (!cache.k || !cache.v || cache.n_ctx < 1 || cache.n_streams < 1) return false;
    if (p.n_heads < 1 || p.n_kv_heads < 1 || p.head_dim < 1 || p.n_heads % p.n_kv_heads != 0) return false;
    const int64_t per_position = int64_t(p.n_kv_heads) * p.head_dim;
    const int64_t slice = int64_t(cache.n_streams) * cache.n_ctx * per_position;
    // The layer count is derived from the tensor size. With 2 streams, n_ctx 100, 2 key/value
    // heads and head size 64, a layer takes 2 * 100 * 128 = 25600 elements, so a tensor of 102400
    // holds layers 0 to 3. The checks above keep the divisor above zero.
    if (ggml_nelements(cache.k) % slice != 0 || layer < 0 || layer >= ggml_nelements(cache.k) / slice) return false;
    if (s.tokens < 1 || s.streams < 1 || s.tokens > cache.n_ctx || s.n_kv < 1 || s.n_kv > cache.n_ctx) return false;
    if (s.first_stream < 0 || s.first_stream + s.streams > int64_t(cache.n_streams)) return false;
    // Compares element counts rather than dimensions, so x may be [d, T * S] or [d, T, S].
    if (ggml_nelements(x) != x->ne[0] * s.tokens * s.streams) return false;
    if (!positions || ggml_nelements(positions) != s.tokens * s.streams) return false;
    return !s.indexed || (s.rows && ggml_nelements(s.rows) == s.tokens * s.streams);
}

ggml_tensor * build_block(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                          const BlockParams & p, const KvCache & cache, int32_t layer, ggml_tensor * mask,
                          ggml_tensor * positions, const Shape & s) {
    if (!fits(x, p, cache, layer, positions, s)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "causal_lm %s: shape does not fit the cache (layer=%d tokens=%lld streams=%lld n_kv=%lld; cache "
                "n_ctx=%d streams=%u)",
                s.name, layer, static_cast<long long>(s.tokens), static_cast<long long>(s.streams),
                static_cast<long long>(s.n_kv), cache.n_ctx, cache.n_streams);
        return nullptr;
    }
    ggml_context * ctx = g.ctx;
    const int64_t dh = p.head_dim, hq = p.n_heads, hkv = p.n_kv_heads, per_position = hkv * dh;
    const int64_t tokens = s.tokens, streams = s.streams;
    const size_t element = ggml_element_size(cache.k);
    const size_t position_stride = static_cast<size_t>(per_position) * element;
    const size_t stream_stride = static_cast<size_t>(cache.n_ctx) * position_stride;
    // Slices run layer by layer, stream by stream within a layer: with 2 streams, stream 1 of
    // layer 3 is slice 3 * 2 + 1 = 7.
    const size_t start = (static_cast<size_t>(layer) * cache.n_streams + static_cast<size_t>(s.first_stream)) *
                         stream_stride;

    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), view.attn_norm_w);
    // [Dh, heads, T * S], normed per head and rotated where asked.
    const auto heads = [&](ggml_tensor * w, int64_t n_heads, ggml_tensor * norm_w, bool rotate) {
        // Tokens and streams share the third dimension because rope expects one position for each
        // index there; a single vector of T * S positions then serves all streams.
        ggml_tensor * y = ggml_reshape_3d(ctx, g.matmul(w, h), dh, n_heads, tokens * streams);
        if (norm_w) y = ggml_mul(ctx, ggml_rms_norm(ctx, y, p.rms_eps), norm_w);
        if (rotate)
            y = ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(dh), GGML_ROPE_TYPE_NEOX,
                              p.rope_n_ctx_orig, p.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return y;
    };
    ggml_tensor * q = heads(view.q_w, hq, view.q_norm_w, true);
    ggml_tensor * k = heads(view.k_w, hkv, view.k_norm_w, true);
    ggml_tensor * v = heads(view.v_w, hkv, nullptr, false);

    const auto write = [&](ggml_tensor * cache_tensor, ggml_tensor * values) {
        ggml_tensor * written;
        if (s.indexed) {
            // Each stream has its own row list: with two streams and one token each, rows {7, 4}
            // write position 7 of the first stream and position 4 of the second.
            ggml_tensor * slice = ggml_view_3d(ctx, cache_tensor, per_position, cache.n_ctx, streams, position_stride,
                                               stream_stride, start);
            written = ggml_set_rows(ctx, slice, ggml_reshape_3d(ctx, values, per_position, tokens, streams),
                                    ggml_reshape_2d(ctx, s.rows, tokens, streams));
        } else {
            // One contiguous run from position 0 of a single stream. It could not serve several
            // streams, whose slices lie n_ctx positions apart.
            written = ggml_cpy(ctx, values, ggml_view_1d(ctx, cache_tensor, per_position * tokens, start));
        }
        // The views read below do not depend on this node, so the graph would not order them by
        // itself. Expanding the write now places it ahead of the attention; without that,
        // attention could read stale cache contents.
        ggml_build_forward_expand(graph, written);
    };
    write(cache.k, k);
    write(cache.v, v);

    // [Dh, positions, H_kv, S]: position stride H_kv * Dh, head stride Dh.
    const auto cached = [&](ggml_tensor * cache_tensor) {
        // Swapping the two strides presents the cache head by head without copying. The view is
        // therefore not contiguous.
        return ggml_view_4d(ctx, cache_tensor, dh, s.n_kv, hkv, streams, position_stride,
                            static_cast<size_t>(dh) * element, stream_stride, start);
    };
    ggml_tensor * keys = cached(cache.k);
    ggml_tensor * values = cached(cache.v);
    // Swaps heads and tokens to give [Dh, T, H_q, S], matching the layout of the cached keys.
    ggml_tensor * qh = ggml_permute(ctx, ggml_reshape_4d(ctx, q, dh, hq, tokens, streams), 0, 2, 1, 3);
    // With no scale given, a head size of 64 yields 1 / 8 = 0.125.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(dh));
    ggml_tensor * attn;  // [Dh, H_q, T, S]
    if (s.flash) {
        attn = prec_set_acc(ggml_flash_attn_ext(ctx, qh, keys, values, mask, scale, 0.0f, 0.0f));
    } else {
        // Query head j reads key/value head j / (H_q / H_kv) through the product's broadcast.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, keys, qh), mask, scale, 0.0f);
        // The product sums over the first dimension, so the values need n_kv there to meet the
        // probabilities [n_kv, T, H_q, S].
        ggml_tensor * values_t = ggml_cont(ctx, ggml_permute(ctx, values, 1, 0, 2, 3));  // [n_kv, Dh, H_kv, S]
        // The permute turns [Dh, T, H_q, S] into the order flash attention returns, so both paths
        // share the merge below. The copy makes it contiguous, as the reshape requires.
        attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, values_t, probs), 0, 2, 1, 3));
    }
    ggml_tensor * merged = ggml_reshape_3d(ctx, attn, hq * dh, tokens, streams);
    // A scale of exactly 1 adds no node to the graph.
    const auto branch = [&](ggml_tensor * t) { return p.branch_scale == 1.0f ? t : ggml_scale(ctx, t, p.branch_scale); };
    ggml_tensor * y = ggml_add(ctx, x, ggml_reshape(ctx, branch(g.matmul(view.o_w, merged)), x));
    // Cut after the attention, so the keys and values of all T positions are already in the cache
    // and just the feed-forward work is saved. With T = 5 the view starts four rows in.
    if (s.last_only) y = ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], static_cast<size_t>(tokens - 1) * y->nb[1]);

    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, y, p.rms_eps), view.ffn_norm_w);
    if (view.ffn_scale) f = ggml_mul(ctx, f, view.ffn_scale);
    // The packed product is 2 * d_ff wide; swiglu splits it in half and returns d_ff values, which
    // is what down_w takes.
    f = ggml_swiglu(ctx, g.matmul(view.gate_up_w, f));
    return ggml_add(ctx, y, branch(g.matmul(view.down_w, f)));
}

// The batched shapes take flash attention only: softmax would need the key
// and value heads repeated for every stream.
ggml_tensor * refuse_softmax(const char * message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return nullptr;
}

}  // namespace

ggml_tensor * block_prefill(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                            const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_tokens,
                            ggml_tensor * mask, ggml_tensor * positions, const BlockOpts & opts) {
    // A stream count other than the cache's would lay the layers out wrongly.
    const int64_t streams = opts.n_streams == int32_t(cache.n_streams) ? 1 : 0;
    // A mismatched count becomes 0 streams, which the fit check refuses, so the caller gets null
    // and a logged error. Otherwise exactly one stream is written, the one named by opts.stream.
    return build_block(g, graph, x, view, params, cache, layer, mask, positions,
                       {"block_prefill", n_tokens, streams, n_tokens, opts.stream, false, nullptr, opts.flash_attn,
                        opts.last_only});
}

ggml_tensor * block_step(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                         const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_kv,
                         ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash) {
    // n_kv is independent of the single token: it must exceed the row written, or the token could
    // not attend to itself.
    return build_block(g, graph, x, view, params, cache, layer, mask, positions,
                       {"block_step", 1, 1, n_kv, 0, true, rows, flash, false});
}

ggml_tensor * block_step_n(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                           const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_tokens,
                           int32_t n_kv, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash) {
    // With rows 8 to 11 and n_kv 12, a chunk of four reads the eight positions cached earlier
    // along with its own.
    return build_block(g, graph, x, view, params, cache, layer, mask, positions,
                       {"block_step_n", n_tokens, 1, n_kv, 0, true, rows, flash, false});
}

ggml_tensor * block_step_batched(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                                 const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_kv,
                                 int32_t n_streams, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows,
                                 bool flash) {
    if (!flash) return refuse_softmax("causal_lm block_step_batched: non-flash path unsupported");
    // One mask row per stream, each for its stream's single query.
    if (mask && ggml_nelements(mask) == int64_t(n_kv) * n_streams && n_streams > 0)
        mask = ggml_reshape_4d(g.ctx, mask, n_kv, 1, 1, n_streams);
    // A mask with another element count, or none, is passed on unchanged, so its shape is up to
    // the caller. n_streams may be smaller than the cache's count; the remaining streams are not
    // touched.
    return build_block(g, graph, x, view, params, cache, layer, mask, positions,
                       {"block_step_batched", 1, n_streams, n_kv, 0, true, rows, true, false});
}

ggml_tensor * block_prefill_batched(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                                    const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_tokens,
                                    int32_t n_streams, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows,
                                    bool flash) {
    if (!flash) return refuse_softmax("causal_lm block_prefill_batched: non-flash unsupported");
    // n_kv equals n_tokens here, so rows should cover 0..T-1 in each stream: keys written further
    // on would lie outside what the attention reads.
    return build_block(g, graph, x, view, params, cache, layer, mask, positions,
                       {"block_prefill_batched", n_tokens, n_streams, n_tokens, 0, true, rows, true, false});
}

}  // namespace transcribe::causal_lm
