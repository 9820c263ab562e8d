// The decoder graphs: token and position rows, pre-norm blocks of self
// attention, cross attention over the encoder output and a feed-forward, the
// final norm and the head tied to the token table.
#include "arch/whisper/graphs.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/whisper/layers.h"

#include <algorithm>
#include <string>

namespace transcribe::whisper {
namespace {

// Upper bounds on graph nodes, views and copies included. The batched step has the largest one, as
// it adds reshape, permute and copy nodes to every layer.
constexpr int kDecoderNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kBatchedStepNodes = 16384;

// Model width, head count and width of one head. The cache views cut a row of d values into heads
// pieces of hd, so they rely on heads * hd being d, as in 6 * 64 = 384.
struct Shape {
    int64_t d, heads, hd;
};

Shape shape_of(const WhisperHParams & hp) {
    return {hp.dec_d_model, hp.dec_n_heads, hp.dec_d_model / hp.dec_n_heads};
}

// Bytes per value, 2 for an F16 cache and 4 for F32. ggml views take strides and offsets in bytes,
// so each element position below is multiplied by it.
size_t element_size(const ggml_tensor * t) { return ggml_element_size(t); }

// The cross rows of a layer: the padded capacity, or exactly t_enc.
int64_t cross_rows(const WhisperKvCache & cache, int t_enc) { return cache.cross_cap > 0 ? cache.cross_cap : t_enc; }

// Passes a missing mask through as null, so callers can cast optional masks without a check.
ggml_tensor * f16(ggml_context * ctx, ggml_tensor * mask) {
    return mask != nullptr ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr;
}

// K (no bias) and V of a fresh projection, with Q, for the cache-free graphs.
ggml_tensor * fresh_attention(const Graph & g, const WhisperAttention & a, ggml_tensor * queries, ggml_tensor * source,
                              ggml_tensor * mask, int n_heads, bool flash) {
    // Serves both kinds of attention: with the same tensor as queries and source it is self
    // attention, with the encoder output as source it is cross attention.
    ggml_context * ctx = g.ctx;
    ggml_tensor * q = layers::heads(ctx, g.linear(a.q_w, queries, a.q_b), n_heads, true);
    ggml_tensor * k = layers::heads(ctx, g.matmul(a.k_w, source), n_heads, true);
    ggml_tensor * v = layers::heads(ctx, g.linear(a.v_w, source, a.v_b), n_heads, true);
    return g.linear(a.out_w, layers::attend(ctx, q, k, v, mask, flash), a.out_b);
}

// Attention over rows already in a cache tensor: K and V as [hd, rows, H] views.
ggml_tensor * cached_attention(const Graph & g, const WhisperAttention & a, ggml_tensor * q_proj, ggml_tensor * k_all,
                               ggml_tensor * v_all, int64_t rows, size_t offset, ggml_tensor * mask, const Shape & s,
                               bool flash) {
    ggml_context * ctx = g.ctx;
    const size_t es = element_size(k_all);
    // Reads the heads straight from the cache without copying. A stored row keeps its heads side
    // by side, so stepping a row moves d values and stepping a head only hd. With d = 384, hd = 64
    // and F16, those strides are 768 and 128 bytes. V has the same layout and shares the offset.
    ggml_tensor * k = ggml_view_3d(ctx, k_all, s.hd, rows, s.heads, s.d * es, s.hd * es, offset);
    ggml_tensor * v = ggml_view_3d(ctx, v_all, s.hd, rows, s.heads, s.d * es, s.hd * es, offset);
    ggml_tensor * q = layers::heads(ctx, q_proj, static_cast<int>(s.heads), false);
    return g.linear(a.out_w, layers::attend(ctx, q, k, v, mask, flash), a.out_b);
}

// The final norm and the tied head: raw logits, and log-probabilities when asked.
void head(Graph & g, const WhisperWeights & w, ggml_tensor * x, bool log_probs, WhisperDecoderGraph & r) {
    r.out_before_head = g.stage(g.norm(x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head", "decoder");
    r.logits_raw = g.stage(g.matmul(w.dec_token_embd, r.out_before_head), "dec.logits_raw", "decoder");
    // r.out is what the graph computes and what the caller reads: the raw logits, or the
    // log-probabilities when they are requested. In the raw case r.logits stays null.
    r.out = r.logits_raw;
    if (log_probs) r.out = r.logits = g.stage(ggml_log(g.ctx, ggml_soft_max(g.ctx, r.logits_raw)), "dec.logits", "decoder");
    // Marking it as an output keeps the graph allocator from reusing its memory before it is read
    // back.
    ggml_set_output(r.out);
}

// The step graphs' raw logits, the graph's output.
void finish_step(const Graph & g, const WhisperWeights & w, ggml_tensor * x, const char * name, ggml_cgraph * graph,
                 WhisperStepGraph & r) {
    r.logits = g.matmul(w.dec_token_embd, g.norm(x, w.dec_final_norm_w, w.dec_final_norm_b));
    ggml_set_name(r.logits, name);
    ggml_set_output(r.logits);
    // Comes last, after the cache writes that the step builders have already put into the graph.
    ggml_build_forward_expand(graph, r.logits);
    r.graph = graph;
}

std::string block_name(size_t i) { return "dec.block." + std::to_string(i) + ".out"; }

// Callers replace x with the result directly, without the ggml_add they use around the two
// attention parts.
ggml_tensor * ffn(const Graph & g, ggml_tensor * x, const WhisperDecBlock & b) {
    return layers::feed_forward(g, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
}

}  // namespace

// Runs a whole token sequence without any cache, computing K and V afresh in each block. On bad
// arguments the result comes back with a null graph, which callers must check before computing.
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                                int seq_len, int t_enc, bool flash) {
    WhisperDecoderGraph r;
    if (ctx == nullptr || seq_len <= 0 || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void *>(ctx), seq_len, t_enc);
        return r;
    }
    if (seq_len > hp.max_target_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.max_target_positions);
        return r;
    }
    const Shape s = shape_of(hp);
    Graph g = layers::graph(ctx, w, debug::enabled());
    r.token_ids = g.input(GGML_TYPE_I32, "dec.token_ids", seq_len);
    r.encoder_out = g.input(GGML_TYPE_F32, "dec.encoder_out", s.d, t_enc);
    // A single token has nothing later to hide, so the mask exists only from two tokens on. Code
    // that fills the inputs must accept a null causal_mask.
    if (seq_len >= 2) r.causal_mask = g.input(GGML_TYPE_F32, "dec.causal_mask", seq_len, seq_len);
    ggml_tensor * causal = f16(ctx, r.causal_mask);

    r.token_emb = g.stage(ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), "dec.token_emb", "decoder");
    ggml_tensor * pos = w.dec_pos_emb;
    // The sequence always starts at position 0, so the first seq_len rows of the table can be
    // viewed in place, with no position input. The check against max_target_positions above keeps
    // the view inside the table.
    r.pos_emb = g.stage(ggml_view_2d(ctx, pos, s.d, seq_len, pos->nb[1], 0), "dec.pos_emb", "decoder");
    ggml_tensor * x = r.embed_sum = g.stage(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum", "decoder");
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecBlock & b = w.dec_blocks[i];
        ggml_tensor * h = g.norm(x, b.norm_self_w, b.norm_self_b);
        x = ggml_add(ctx, x, fresh_attention(g, b.self, h, h, causal, static_cast<int>(s.heads), flash));
        h = g.norm(x, b.norm_cross_w, b.norm_cross_b);
        // No mask is needed here: encoder_out has exactly t_enc frames and no padding.
        x = ggml_add(ctx, x, fresh_attention(g, b.cross, h, r.encoder_out, nullptr, static_cast<int>(s.heads), flash));
        x = g.stage(ffn(g, x, b), block_name(i).c_str(), "decoder");
        r.block_outs.push_back(x);
    }
    head(g, w, x, true, r);
    r.graph = layers::new_graph(ctx, kDecoderNodes, "whisper decoder");
    // If the graph could not be made, r.graph stays null even though the tensor fields are set.
    if (r.graph != nullptr) ggml_build_forward_expand(r.graph, r.out);
    return r;
}

// Projects the encoder output to K and V once per layer and stores them, so that the decode graphs
// can read them on each step instead of recomputing them. The result has no r.out; the copies into
// the cache are its whole effect. cross_ready is not touched here.
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         WhisperKvCache & cache, ggml_tensor * encoder_out, int t_enc) {
    WhisperDecoderGraph r;
    if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), t_enc);
        return r;
    }
    ggml_cgraph * graph = layers::new_graph(ctx, kCrossNodes, "whisper cross_kv");
    if (graph == nullptr) return r;
    const Graph g = layers::graph(ctx, w);
    const Shape s = shape_of(hp);
    // A view of the first t_enc frames of the caller's tensor, so there is no input to upload;
    // that tensor must be filled before the graph runs.
    r.encoder_out = ggml_view_2d(ctx, encoder_out, s.d, t_enc, encoder_out->nb[1], 0);
    ggml_set_name(r.encoder_out, "dec.encoder_out");
    // Layers are spaced by the padded capacity, although only t_enc rows are written. With a
    // capacity of 1536 and 1500 frames, layer 1 starts at row 1536 and the last 36 rows of each
    // layer are left alone. The decode graphs must compute the same spacing.
    const int64_t rows = cross_rows(cache, t_enc);
    const size_t es = element_size(cache.k_cross);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperAttention & a = w.dec_blocks[l].cross;
        const size_t offset = l * static_cast<size_t>(rows * s.d) * es;
        ggml_tensor * k = g.matmul(a.k_w, r.encoder_out);
        ggml_tensor * v = g.linear(a.v_w, r.encoder_out, a.v_b);
        // Rows are contiguous within a layer, so a flat view of d * t_enc values is enough, and
        // the copy converts to the cache type. Each copy is added to the graph explicitly because
        // no later node depends on it.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_cross, s.d * t_enc, offset)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_cross, s.d * t_enc, offset)));
    }
    r.graph = graph;
    return r;
}

// The batched counterpart takes the encoder output as a fresh input of [D, t_enc, n_batch] rather
// than a view, so the caller has to upload the rows of all streams before computing.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, WhisperKvCache & cache, int t_enc,
                                                 int n_batch) {
    WhisperDecoderGraph r;
    if (ctx == nullptr || t_enc <= 0 || n_batch <= 0) return r;
    ggml_cgraph * graph = layers::new_graph(ctx, kCrossNodes, "whisper cross_kv");
    if (graph == nullptr) return r;
    const Graph g = layers::graph(ctx, w);
    const Shape s = shape_of(hp);
    r.encoder_out = g.input(GGML_TYPE_F32, "dec.encoder_out", s.d, t_enc, n_batch);
    const size_t es = element_size(cache.k_cross);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperAttention & a = w.dec_blocks[l].cross;
        // Spacing uses t_enc itself, so it agrees with the documented cache layout when t_enc
        // equals the n_cross the cache was made with. For d = 384, 1500 frames, 4 streams and F16,
        // streams lie 1,152,000 bytes apart and layers 4,608,000.
        const size_t offset = l * static_cast<size_t>(n_batch * t_enc * s.d) * es;
        ggml_tensor * k = g.matmul(a.k_w, r.encoder_out);
        ggml_tensor * v = g.linear(a.v_w, r.encoder_out, a.v_b);
        for (auto [src, dst] : {std::pair{k, cache.k_cross}, std::pair{v, cache.v_cross}}) {
            ggml_tensor * view = ggml_view_3d(ctx, dst, s.d, t_enc, n_batch, s.d * es, s.d * t_enc * es, offset);
            ggml_build_forward_expand(graph, ggml_cpy(ctx, src, view));
        }
    }
    r.graph = graph;
    return r;
}

// Appends n_tokens rows to the self cache at n_past and attends over all rows so far. The write
// position is fixed when the graph is built, so each new n_past needs a new graph. The builder
// does not advance cache.n_used, and the cross cache must already be filled when the graph runs.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           WhisperKvCache & cache, int n_tokens, int n_past, int t_enc, int kv_pad,
                                           bool raw_logits, bool flash) {
    WhisperDecoderGraph r;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, t_enc);
        return r;
    }
    const int n_kv = n_past + n_tokens;
    // Past this limit the K/V copies would run into the next layer's rows, or beyond the tensor
    // for the last layer.
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return r;
    }
    // Rounds the attended rows up to a multiple of kv_pad, capped at n_ctx, so that shapes change
    // less often. With kv_pad 32 and n_kv 11 it attends 32 rows; with n_kv 440 and n_ctx 445 it
    // would reach 448 and is cut to 445. A kv_pad below 2 attends exactly n_kv.
    const int attended =
        kv_pad < 2 ? n_kv : std::min(std::max((n_kv + kv_pad - 1) / kv_pad * kv_pad, kv_pad), cache.n_ctx);
    ggml_cgraph * graph = layers::new_graph(ctx, kDecoderNodes, "whisper decoder_kv");
    if (graph == nullptr) return r;
    const Shape s = shape_of(hp);
    // Stage handling is switched on for the first pass only, the one that starts at position 0.
    Graph g = layers::graph(ctx, w, debug::enabled() && n_past == 0);
    r.token_ids = g.input(GGML_TYPE_I32, "dec.token_ids", n_tokens);
    // Not stored in the result, so whoever fills the inputs has to find this tensor by its name.
    ggml_tensor * pos_ids = g.input(GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    // Needed for two reasons: several tokens must not see later ones, and padding exposes rows
    // that do not belong to the sequence yet. A single token with an exact window needs neither,
    // and the mask stays null.
    if (n_tokens > 1 || attended > n_kv) r.causal_mask = g.input(GGML_TYPE_F32, "dec.causal_mask", attended, n_tokens);
    const int64_t rows = cross_rows(cache, t_enc);
    // Exists only when the cross capacity exceeds the real frames, to cover the unused rows at the
    // end of each layer.
    if (t_enc < rows) r.cross_mask = g.input(GGML_TYPE_F32, "dec.cross_mask", rows, n_tokens);
    ggml_tensor * causal = f16(ctx, r.causal_mask);
    ggml_tensor * cross = f16(ctx, r.cross_mask);

    ggml_tensor * tok = g.stage(ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), "dec.token_emb", "decoder");
    ggml_tensor * pos = g.stage(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb", "decoder");
    ggml_tensor * x = g.stage(ggml_add(ctx, tok, pos), "dec.embed_sum", "decoder");
    // For later passes these stay null, and a null token_emb is what makes dump_decoder_stages
    // skip the graph.
    if (n_past == 0) {
        r.token_emb = tok;
        r.pos_emb = pos;
        r.embed_sum = x;
    }
    const size_t es = element_size(cache.k_self);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock & b = w.dec_blocks[l];
        ggml_tensor * h = g.norm(x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q = g.linear(b.self.q_w, h, b.self.q_b);
        // Start of this layer, then of its first new row. With d = 384, n_ctx = 448 and F16, layer
        // 2 starts at byte 688,128, and n_past = 10 adds 7,680.
        const size_t layer = l * static_cast<size_t>(cache.n_ctx * s.d) * es;
        const size_t at = layer + static_cast<size_t>(n_past * s.d) * es;
        // The new K and V must enter the graph before the attention below. The attention reads the
        // cache through separate views with no dependency on these copies, so node order alone
        // ensures that it sees the new rows.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, g.matmul(b.self.k_w, h),
                                                  ggml_view_1d(ctx, cache.k_self, s.d * n_tokens, at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, g.linear(b.self.v_w, h, b.self.v_b),
                                                  ggml_view_1d(ctx, cache.v_self, s.d * n_tokens, at)));
        x = ggml_add(ctx, x,
                     cached_attention(g, b.self, q, cache.k_self, cache.v_self, attended, layer, causal, s, flash));
        h = g.norm(x, b.norm_cross_w, b.norm_cross_b);
        // Must use the same row spacing as build_cross_kv_graph, or each layer after the first
        // would read misplaced rows.
        const size_t cross_at = l * static_cast<size_t>(rows * s.d) * element_size(cache.k_cross);
        x = ggml_add(ctx, x,
                     cached_attention(g, b.cross, g.linear(b.cross.q_w, h, b.cross.q_b), cache.k_cross, cache.v_cross,
                                      rows, cross_at, cross, s, flash));
        x = g.stage(ffn(g, x, b), block_name(l).c_str(), "decoder");
        if (n_past == 0) r.block_outs.push_back(x);
    }
    head(g, w, x, !raw_logits, r);
    // Later passes expose only r.out, which still points to the result.
    if (n_past != 0) r.out_before_head = r.logits_raw = r.logits = nullptr;
    ggml_build_forward_expand(graph, r.out);
    r.graph = graph;
    return r;
}

// Builds a one-token graph whose shape does not depend on the position: token, position, cache row
// and mask are all inputs. The same graph can therefore be computed again for each next token, as
// long as the row stays below max_n_kv.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  WhisperKvCache & cache, int max_n_kv, int t_enc, bool flash) {
    WhisperStepGraph r;
    // Set before the checks, so a failed result carries them too; only r.graph tells success.
    r.max_n_kv = max_n_kv;
    r.n_batch = 1;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return r;
    }
    ggml_cgraph * graph = layers::new_graph(ctx, kDecoderNodes, "whisper step");
    if (graph == nullptr) return r;
    const Shape s = shape_of(hp);
    const Graph g = layers::graph(ctx, w);
    r.token_ids = g.input(GGML_TYPE_I32, "step.token_id", 1);
    r.pos_ids = g.input(GGML_TYPE_I32, "step.pos_id", 1);
    r.kv_idx = g.input(GGML_TYPE_I64, "step.kv_idx", 1);
    // Created as F16 directly, so it skips the cast that the F32 cross mask goes through. The
    // attention always spans max_n_kv rows, so the mask has to hide those not yet written.
    r.self_mask = g.input(GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    const int64_t rows = cross_rows(cache, t_enc);
    if (t_enc < rows) r.cross_mask = g.input(GGML_TYPE_F32, "step.cross_mask", rows, 1);
    ggml_tensor * cross = f16(ctx, r.cross_mask);

    ggml_tensor * x =
        ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_ids));
    const size_t es = element_size(cache.k_self);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock & b = w.dec_blocks[l];
        ggml_tensor * h = g.norm(x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q = g.linear(b.self.q_w, h, b.self.q_b);
        const size_t layer = l * static_cast<size_t>(cache.n_ctx * s.d) * es;
        // Covers all n_ctx rows of the layer, so that kv_idx can select any of them when the graph
        // runs.
        const auto rows_of = [&](ggml_tensor * all) {
            return ggml_view_2d(ctx, all, s.d, cache.n_ctx, s.d * es, layer);
        };
        // Writes the token's K into row kv_idx, for example row 10 when kv_idx holds 10. As in the
        // growing graph, both writes must be added before the attention that reads them.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows_of(cache.k_self), g.matmul(b.self.k_w, h), r.kv_idx));
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, rows_of(cache.v_self), g.linear(b.self.v_w, h, b.self.v_b), r.kv_idx));
        x = ggml_add(ctx, x,
                     cached_attention(g, b.self, q, cache.k_self, cache.v_self, max_n_kv, layer, r.self_mask, s, flash));
        h = g.norm(x, b.norm_cross_w, b.norm_cross_b);
        const size_t cross_at = l * static_cast<size_t>(rows * s.d) * element_size(cache.k_cross);
        x = ggml_add(ctx, x,
                     cached_attention(g, b.cross, g.linear(b.cross.q_w, h, b.cross.q_b), cache.k_cross, cache.v_cross,
                                      rows, cross_at, cross, s, flash));
        x = ffn(g, x, b);
    }
    finish_step(g, w, x, "step.logits_raw", graph, r);
    return r;
}

// Advances n_batch streams by one token each. Every stream has its own token, position, cache row
// and mask slice, so the streams may stand at different positions. Other than for the missing
// flash path, bad arguments return a null graph without a log line.
WhisperStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                          WhisperKvCache & cache, int n_kv, int t_enc, int n_batch, bool flash) {
    WhisperStepGraph r;
    r.max_n_kv = n_kv;
    r.n_batch = n_batch;
    if (ctx == nullptr || n_kv <= 0 || t_enc <= 0 || n_batch <= 0) return r;
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
        return r;
    }
    ggml_cgraph * graph = layers::new_graph(ctx, kBatchedStepNodes, "whisper step(batched)");
    if (graph == nullptr) return r;
    const Shape s = shape_of(hp);
    const Graph g = layers::graph(ctx, w);
    r.token_ids = g.input(GGML_TYPE_I32, "step.token_ids", n_batch);
    r.pos_ids = g.input(GGML_TYPE_I32, "step.pos_ids", n_batch);
    // One row index per stream, shaped [1, n_batch] because ggml_set_rows matches the second
    // dimension of the indices with the third of the data.
    r.kv_idx = g.input(GGML_TYPE_I64, "step.kv_idx", 1, n_batch);
    r.self_mask = g.input(GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, n_batch);
    // Always present here, unlike in the single-stream step: each stream can hide its own unused
    // frames.
    r.cross_mask = g.input(GGML_TYPE_F16, "step.cross_mask", t_enc, 1, 1, n_batch);

    // Heads of one token per stream: [D, B] to [hd, 1, H, B].
    const auto stream_heads = [&](ggml_tensor * proj) {
        // The permute arguments name the target of each axis: heads move to axis 2, streams to
        // axis 3, and the unit axis becomes the single query row. The copy makes the result
        // contiguous.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, proj, s.hd, s.heads, n_batch), 0, 2, 3, 1));
    };
    const auto attend_rows = [&](const WhisperAttention & a, ggml_tensor * q, ggml_tensor * all_k, ggml_tensor * all_v,
                                 int64_t rows, int64_t stream_rows, size_t offset, ggml_tensor * mask) {
        const size_t es = element_size(all_k);
        // rows is how many rows each stream attends, stream_rows how far apart the streams start.
        // Self attention may read 64 rows while streams lie 448 apart; with d = 384 and F16 that
        // is a stream stride of 344,064 bytes.
        ggml_tensor * k =
            ggml_view_4d(ctx, all_k, s.hd, rows, s.heads, n_batch, s.d * es, s.hd * es, stream_rows * s.d * es, offset);
        ggml_tensor * v =
            ggml_view_4d(ctx, all_v, s.hd, rows, s.heads, n_batch, s.d * es, s.hd * es, stream_rows * s.d * es, offset);
        return g.linear(a.out_w, layers::attend(ctx, stream_heads(q), k, v, mask, true), a.out_b);
    };

    ggml_tensor * x =
        ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_ids));
    const size_t es = element_size(cache.k_self);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock & b = w.dec_blocks[l];
        ggml_tensor * h = g.norm(x, b.norm_self_w, b.norm_self_b);
        // A layer holds the rows of all streams, hence the extra factor n_batch compared with the
        // single-stream offset.
        const size_t layer = l * static_cast<size_t>(n_batch * cache.n_ctx * s.d) * es;
        const auto rows_of = [&](ggml_tensor * all) {
            return ggml_view_3d(ctx, all, s.d, cache.n_ctx, n_batch, s.d * es, s.d * cache.n_ctx * es, layer);
        };
        // The projection is [D, B]; set_rows needs [D, 1, B], one row for each stream's slice of
        // the cache.
        const auto one_row = [&](ggml_tensor * proj) { return ggml_reshape_3d(ctx, proj, s.d, 1, n_batch); };
        // These writes also have to precede the attention, which has no graph dependency on them.
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, rows_of(cache.k_self), one_row(g.matmul(b.self.k_w, h)), r.kv_idx));
        ggml_build_forward_expand(
            graph, ggml_set_rows(ctx, rows_of(cache.v_self), one_row(g.linear(b.self.v_w, h, b.self.v_b)), r.kv_idx));
        x = ggml_add(ctx, x,
                     attend_rows(b.self, g.linear(b.self.q_w, h, b.self.q_b), cache.k_self, cache.v_self, n_kv,
                                 cache.n_ctx, layer, r.self_mask));
        h = g.norm(x, b.norm_cross_w, b.norm_cross_b);
        // Has to match the offset in build_cross_kv_graph_batched, so both graphs need the same
        // t_enc and n_batch.
        const size_t cross_at = l * static_cast<size_t>(n_batch * t_enc * s.d) * element_size(cache.k_cross);
        x = ggml_add(ctx, x,
                     attend_rows(b.cross, g.linear(b.cross.q_w, h, b.cross.q_b), cache.k_cross, cache.v_cross, t_enc,
                                 t_enc, cross_at, r.cross_mask));
        x = ffn(g, x, b);
    }
    // x holds one column per stream, so the logits come out as one column of token scores per
    // stream.
    finish_step(g, w, x, "step.logits_raw_b", graph, r);
    return r;
}

// Call it after the graph has been computed, while its tensors still hold their values. It does
// nothing for cached passes with n_past above 0, whose stage fields are null.
void dump_decoder_stages(const WhisperDecoderGraph & g) {
    if (!debug::enabled() || g.graph == nullptr || g.token_emb == nullptr) return;
    const std::pair<const ggml_tensor *, const char *> head_stages[] = {
        {g.token_emb, "decoder.embedding"},
        {g.pos_emb, "decoder.position_embedding"},
        {g.embed_sum, "decoder.embed_sum"},
    };
    // No null check is needed: the builders set these three fields together, and token_emb was
    // tested above.
    for (const auto & [t, stage] : head_stages) debug::dump_tensor(t->name, t, stage);
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        const std::string stage = "decoder.block" + std::to_string(i) + ".out";
        debug::dump_tensor(g.block_outs[i]->name, g.block_outs[i], stage.c_str());
    }
    const std::pair<const ggml_tensor *, const char *> tail_stages[] = {
        {g.out_before_head, "decoder.output_before_head"},
        {g.logits_raw, "decoder.logits_raw"},
        {g.logits, "decoder.logits"},
    };
    for (const auto & [t, stage] : tail_stages) {
        // r.logits is null when the graph was built for raw logits, so that stage is left out.
        if (t != nullptr) debug::dump_tensor(t->name, t, stage);
    }
}

}  // namespace transcribe::whisper
