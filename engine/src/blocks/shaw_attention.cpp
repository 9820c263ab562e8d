/*
 * Builds multi-head self-attention confined to blocks of r frames, with relative positions added
 * to the scores. The input is normalised, padded to whole blocks, and folded so that every block
 * of every utterance becomes one entry of the last dimension; the result is unfolded, cut back to
 * t_enc frames and projected. Position scores come from the same table by one of two routes: a
 * shared index vector followed by a shift, or a full matrix of query and key pairs. Sizes are
 * checked before the first node is created, and the residual is left to the caller.
 */
#include "blocks/shaw_attention.h"

#include "base/log.h"
#include "blocks/conformer.h"

#include <cmath>

namespace transcribe::granite_conformer {

namespace {

constexpr const char * kName = "granite_conformer::shaw_block_attn";

bool geometry_fits(const ggml_tensor * x, const ggml_tensor * zero_pad, const ggml_tensor * rel_index_matrix,
                   const ggml_tensor * mask, const ShawAttnWeights & w, const ShawGeometry & geo,
                   const ggml_tensor * rel_index_vector) {
    const int64_t heads = geo.n_heads, hd = int64_t(geo.n_heads) * geo.head_dim, r = geo.block;
    // With t_enc = 450, block = 200 and n_blocks = 3, t_pad is 600 and zero_pad must supply 150
    // frames.
    const int64_t t_pad = int64_t(geo.n_blocks) * geo.block, d = x->ne[0], batch = x->ne[2];
    if (geo.n_heads < 1 || geo.head_dim < 1 || geo.block < 1 || geo.n_blocks < 1 || geo.t_enc < 1) return false;
    if (x->ne[1] != geo.t_enc || t_pad < geo.t_enc || x->ne[3] != 1) return false;
    if (w.q_w->ne[0] != d || w.q_w->ne[1] != hd || w.kv_w->ne[0] != d || w.kv_w->ne[1] != 2 * hd) return false;
    if (w.rel_pos->ne[0] != geo.head_dim || w.out_w->ne[0] != hd) return false;
    if (t_pad > geo.t_enc &&
        (zero_pad->ne[0] != d || zero_pad->ne[1] != t_pad - geo.t_enc || zero_pad->ne[2] != batch))
        return false;
    // The last two mask sizes need only divide the head and problem counts, so one mask can serve
    // all heads or all blocks.
    if (mask && (mask->ne[0] != r || mask->ne[1] != r || heads % mask->ne[2] != 0 ||
                 (int64_t(geo.n_blocks) * batch) % mask->ne[3] != 0))
        return false;
    // The shift reads one row of entries per query: fewer than r would run past it.
    if (rel_index_vector) return ggml_nelements(rel_index_vector) >= r;
    return rel_index_matrix && ggml_nelements(rel_index_matrix) == r * r;
}

}  // namespace

ggml_tensor * shaw_block_attn(const Graph & g, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * rel_index_matrix,
                              ggml_tensor * mask, const ShawAttnWeights & w, const ShawGeometry & geo,
                              ggml_tensor * rel_index_vector) {
    ggml_context * ctx = g.ctx;
    const int64_t heads = geo.n_heads, head_dim = geo.head_dim, r = geo.block, hd = heads * head_dim;
    const int64_t t_pad = int64_t(geo.n_blocks) * geo.block, t_enc = geo.t_enc, batch = x->ne[2];
    const int64_t problems = int64_t(geo.n_blocks) * batch;  // every block of every utterance
    // Must precede geometry_fits, which reads zero_pad's sizes whenever padding is needed.
    if (t_pad > t_enc && !zero_pad) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: zero_pad is null but T_pad > T_enc", kName);
        return nullptr;
    }
    if (!geometry_fits(x, zero_pad, rel_index_matrix, mask, w, geo, rel_index_vector)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: geometry does not fit (T=%lld T_enc=%lld block=%lld blocks=%d heads=%lld)",
                kName, static_cast<long long>(x->ne[1]), static_cast<long long>(t_enc), static_cast<long long>(r),
                geo.n_blocks, static_cast<long long>(heads));
        return nullptr;
    }

    ggml_tensor * y = g.norm(x, w.norm_w, w.norm_b);
    // Padding follows the norm, so the norm does not alter it. Even an all-zero key scores 0 and
    // still draws softmax weight; keeping real frames from attending to padding is up to the mask.
    if (t_pad > t_enc) y = ggml_concat(ctx, y, zero_pad, 1);
    ggml_tensor * q = g.matmul(w.q_w, y);    // [H*Dh, T_pad, B]
    ggml_tensor * kv = g.matmul(w.kv_w, y);  // [2*H*Dh, T_pad, B]
    ggml_tensor * k = ggml_cont(ctx, ggml_view_3d(ctx, kv, hd, t_pad, batch, kv->nb[1], kv->nb[2], 0));
    ggml_tensor * v = ggml_cont(
        ctx, ggml_view_3d(ctx, kv, hd, t_pad, batch, kv->nb[1], kv->nb[2], static_cast<size_t>(hd) * kv->nb[0]));
    // [Dh, r, H, blocks * B]: each block of r frames is its own attention problem.
    const auto per_block = [&](ggml_tensor * t) {
        // t_pad * batch equals r * problems, so the reshape only regroups frames: 600 frames in 2
        // utterances with r = 200 become 6 problems, the first utterance's three blocks first.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, heads, r, problems), 0, 2, 1, 3));
    };
    q = per_block(q);
    k = per_block(k);
    v = per_block(v);

    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [r keys, r queries, H, blocks * B]
    ggml_tensor * pos;
    if (rel_index_vector) {
        ggml_tensor * rows = ggml_get_rows(ctx, w.rel_pos, rel_index_vector);  // [Dh, entries]
        // Every query is scored against the same entries, giving [entries, r, H, blocks * B]; the
        // shift then lines each query's row up with its keys, and the view keeps the first r
        // columns.
        ggml_tensor * shifted = conformer::rel_shift(g, ggml_mul_mat(ctx, rows, q));
        pos = ggml_cont(ctx, ggml_view_4d(ctx, shifted, r, r, heads, problems, shifted->nb[1], shifted->nb[2],
                                          shifted->nb[3], 0));
    } else {
        // The table row of every (query, key) pair; one product per query.
        ggml_tensor * rows = ggml_get_rows(ctx, w.rel_pos, ggml_reshape_1d(ctx, rel_index_matrix, r * r));
        rows = ggml_reshape_4d(ctx, rows, head_dim, r, r, 1);  // [Dh, key, query, 1]
        // Putting the query index in dimension 2 on both sides pairs each query with its own r
        // table rows, while the table broadcasts over heads and problems. The result is [r keys,
        // 1, r queries, H * problems], and the reshape below drops the 1.
        pos = ggml_mul_mat(ctx, rows, ggml_reshape_4d(ctx, q, head_dim, 1, r, heads * problems));
        pos = ggml_reshape_4d(ctx, pos, r, r, heads, problems);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    // Content and position scores are scaled together; the mask is added after scaling, so its
    // values act at full size.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_add(ctx, scores, pos), mask, scale, 0.0f);

    ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [r keys, Dh, H, blocks * B]
    ggml_tensor * o = ggml_mul_mat(ctx, v_t, probs);                       // [Dh, r queries, H, blocks * B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                  // heads merged next to Dh
    o = ggml_reshape_3d(ctx, o, hd, t_pad, batch);
    // Dropping the padded frames leaves gaps between utterances, hence the copy; doing it here
    // also spares them the output projection.
    if (t_pad > t_enc) o = ggml_cont(ctx, ggml_view_3d(ctx, o, hd, t_enc, batch, o->nb[1], o->nb[2], 0));
    return g.linear(w.out_w, o, w.out_b);
}

}  // namespace transcribe::granite_conformer
