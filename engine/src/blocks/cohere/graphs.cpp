/*
 * Builds the ggml graphs of the encoder, the cross cache and the decoder; nothing is computed
 * here. The encoder's output is fed to a cross graph, which writes keys and values for each
 * decoder layer into the cache, and the decoder graphs then read them in place of the encoder
 * output. The prompt graph and both step graphs share decoder_body and differ in how they write
 * the self cache and how many positions they attend. A builder that cannot finish returns a result
 * whose graph is null, so callers test that field before using the others.
 */
#include "blocks/cohere/graphs.h"

#include "base/dump.h"
#include "base/graph.h"
#include "base/log.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "blocks/whisper/layers.h"

#include <cstring>
#include <string>

namespace transcribe::cohere {
namespace {

namespace layers = whisper::layers;

// Upper limits on the nodes of each graph. ggml asserts when a graph outgrows its limit, so a
// change that adds nodes per layer has to be checked against them.
constexpr int kEncoderNodes = 16384;
constexpr int kCrossNodes = 4096;
constexpr int kCrossBatchedNodes = 8192;
constexpr int kDecoderNodes = 8192;
constexpr int kStepBatchedNodes = 16384;

// Decoder width, number of heads and width per head, in elements.
struct Shape {
    int64_t h, heads, hd;
};

Shape shape_of(const CohereHParams & hp) {
    // The width must be a multiple of the head count, since the cache views step through a row in
    // pieces of hd: 1024 over 8 heads gives 128.
    return {hp.dec_hidden, hp.dec_n_heads, hp.dec_hidden / hp.dec_n_heads};
}

// Copies tensor pointers, not weights. The view starts zeroed, so a member that is not assigned
// here reaches the block builder as null.
conformer::BlockView block_view(const CohereBlock & b) {
    conformer::BlockView v{};
    v.ff1_norm_w = b.norm_ff1_w, v.ff1_norm_b = b.norm_ff1_b;
    v.ff1_w1 = b.ff1_linear1_w, v.ff1_b1 = b.ff1_linear1_b, v.ff1_w2 = b.ff1_linear2_w, v.ff1_b2 = b.ff1_linear2_b;
    v.attn_norm_w = b.norm_attn_w, v.attn_norm_b = b.norm_attn_b;
    v.q_w = b.q_w, v.q_b = b.q_b, v.k_w = b.k_w, v.k_b = b.k_b, v.v_w = b.v_w, v.v_b = b.v_b;
    v.out_w = b.out_w, v.out_b = b.out_b, v.pos_w = b.pos_w;
    v.pos_bias_u = b.pos_bias_u, v.pos_bias_v = b.pos_bias_v;
    v.conv_norm_w = b.norm_conv_w, v.conv_norm_b = b.norm_conv_b;
    v.pw1_w = b.pw1_w, v.pw1_b = b.pw1_b, v.dw_w = b.dw_w, v.dw_b = b.dw_b, v.pw2_w = b.pw2_w, v.pw2_b = b.pw2_b;
    v.bn_scale = b.bn_scale, v.bn_shift = b.bn_shift;
    v.ff2_norm_w = b.norm_ff2_w, v.ff2_norm_b = b.norm_ff2_b;
    v.ff2_w1 = b.ff2_linear1_w, v.ff2_b1 = b.ff2_linear1_b, v.ff2_w2 = b.ff2_linear2_w, v.ff2_b2 = b.ff2_linear2_b;
    v.final_norm_w = b.norm_out_w, v.final_norm_b = b.norm_out_b;
    return v;
}

bool name_has(const char * name, const char * part) { return name != nullptr && std::strstr(name, part) != nullptr; }

// Names a block output and keeps it for the dump.
ggml_tensor * named_block(Graph & g, ggml_tensor * x, size_t i, const char * label) {
    const std::string name = "enc.block." + std::to_string(i) + ".out";
    return g.stage(x, name.c_str(), label);
}

ggml_tensor * numbered_block(Graph & g, ggml_tensor * x, size_t i) {
    const std::string label = "encoder.block" + std::to_string(i) + ".out";
    return named_block(g, x, i, label.c_str());
}

// Keeps a decoder sub-layer result for the dump under "dec.layer.<l>.<part>.out".
ggml_tensor * sublayer_out(Graph & g, ggml_tensor * x, size_t l, const char * part, CohereDecoderGraph & record) {
    // The caller has to go on with the returned tensor, so that the recorded one is part of the
    // path to the output. Marking it as an output keeps the allocator from giving its memory to
    // later nodes before it is read.
    const std::string name = "dec.layer." + std::to_string(l) + "." + part + ".out";
    const std::string label = "decoder.layer" + std::to_string(l) + "." + part;
    x = g.stage(x, name.c_str(), label.c_str());
    ggml_set_output(x);
    record.block_outs.push_back(x);
    return x;
}

// The first, middle and last layers, up to layer 63.
bool observed_layer(size_t l, size_t n) { return l <= 63 && (l == 0 || l == n / 2 || l + 1 == n); }

std::string message(const GraphStyle & style, const char * what) { return std::string(style.family) + " " + what; }

// Where one layer lies in a cache tensor of `cached` streams: the first
// `streams` regions of `per_stream` rows each, starting at element `at`. A
// single-stream graph on a batched cache uses the first stream.
struct CacheRegion {
    // Counted in elements; the users multiply by the element size to get a byte offset.
    size_t at;
    int64_t per_stream, streams;
};

// The offset is computed from the streams the cache was allocated for, not from those the graph
// uses. Layer 2 of a cache with 3 streams of 100 rows and h 4 starts at 2 * 3 * 100 * 4 = 2400
// elements.
CacheRegion layer_region(int64_t layer, int64_t per_stream, int64_t cached, int64_t h, int64_t streams) {
    return {static_cast<size_t>(layer * cached * per_stream * h), per_stream, streams};
}

// Attention of q [H, n x streams] over the first `rows` rows of each stream's region of k_all / v_all.
ggml_tensor * cached_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k_all, ggml_tensor * v_all,
                               int64_t rows, const CacheRegion & region, ggml_tensor * mask, const Shape & s,
                               bool flash) {
    const size_t es = ggml_element_size(k_all), at = region.at * es;
    // Rows are stored whole, H values each, and the strides split them into heads without a copy.
    // With H 1024 and 8 heads, the next position lies 1024 elements on and the next head 128,
    // which gives [hd, rows, heads] directly.
    if (region.streams == 1) {
        ggml_tensor * k = ggml_view_3d(ctx, k_all, s.hd, rows, s.heads, s.h * es, s.hd * es, at);
        ggml_tensor * v = ggml_view_3d(ctx, v_all, s.hd, rows, s.heads, s.h * es, s.hd * es, at);
        return layers::attend(ctx, layers::heads(ctx, q, static_cast<int>(s.heads), false), k, v, mask, flash);
    }
    // Streams lie a full region apart, however few rows are read from each.
    const size_t stream = static_cast<size_t>(region.per_stream * s.h) * es;
    ggml_tensor * k = ggml_view_4d(ctx, k_all, s.hd, rows, s.heads, region.streams, s.h * es, s.hd * es, stream, at);
    ggml_tensor * v = ggml_view_4d(ctx, v_all, s.hd, rows, s.heads, region.streams, s.h * es, s.hd * es, stream, at);
    // The queries arrive as one long list of rows. They become [hd, heads, n, streams], and the
    // permute below swaps the middle two so that they line up with the keys; the step graph has n
    // = 1.
    ggml_tensor * heads = ggml_reshape_4d(ctx, q, s.hd, s.heads, q->ne[1] / region.streams, region.streams);
    return layers::attend(ctx, ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 1, 3)), k, v, mask, flash);
}

// The cross attention of one layer over every stream's first t_enc cached frames.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const CohereKvCache & cache, const CohereAttention & a,
                              const Shape & s, int64_t layer, int t_enc, ggml_tensor * mask, int64_t streams, bool flash) {
    const Graph g(ctx);
    // The region follows the frame count the cache was allocated with, while t_enc below only
    // limits how many frames are read. Using t_enc for both would land in the wrong layer whenever
    // it is the smaller one.
    const CacheRegion region = layer_region(layer, cache.t_enc, cache.n_batch, s.h, streams);
    ggml_tensor * attn =
        cached_attention(ctx, g.linear(a.q_w, x, a.q_b), cache.cross_k, cache.cross_v, t_enc, region, mask, s, flash);
    return g.linear(a.out_w, attn, a.out_b);
}

// How a decoder layer writes its new keys and values into the self cache.
struct SelfWrite {
    int64_t n_past = 0;               // rebuilt graphs: at position n_past onwards
    ggml_tensor * rows = nullptr;     // the step graphs: at these rows, one per stream
};

// What the layers attend: `positions` cached positions under `mask`, and
// t_enc encoder frames under `cross_mask` (none: all of them); `streams`
// streams of one token each, or one stream of n tokens.
struct Attended {
    int64_t positions;
    ggml_tensor * mask;
    int t_enc;
    ggml_tensor * cross_mask = nullptr;
    int64_t streams = 1;
};

// Embedding, the pre-norm layers and the final norm of n tokens of each of
// the cache's streams.
ggml_tensor * decoder_body(Graph & g, ggml_cgraph * graph, const CohereWeights & w, const CohereHParams & hp,
                           const CohereKvCache & cache, ggml_tensor * tokens, ggml_tensor * positions, int n,
                           const SelfWrite & write, const Attended & seen, bool flash, const GraphStyle & style,
                           CohereDecoderGraph * record) {
    // The positions come in as an input rather than being counted here, so a reused graph can
    // place its token anywhere.
    ggml_context * ctx = g.ctx;
    const Shape s = shape_of(hp);
    ggml_tensor * tok = g.stage(ggml_get_rows(ctx, w.token_embd, tokens), "dec.token_emb", "decoder");
    ggml_tensor * pos = g.stage(ggml_get_rows(ctx, w.pos_enc, positions), "dec.pos_emb", "decoder");
    ggml_tensor * x = g.stage(g.norm(ggml_add(ctx, tok, pos), w.embed_norm_w, w.embed_norm_b), "dec.embed_norm", "decoder");
    // Only the prompt graph passes a record. The step graphs pass null and mark no intermediate
    // tensors as outputs.
    if (record != nullptr) {
        for (ggml_tensor * t : {tok, pos, x}) ggml_set_output(t);
        record->token_emb = tok, record->pos_emb = pos, record->embed_norm = x;
    }
    const size_t es = ggml_element_size(cache.self_k);
    const int64_t streams = seen.streams;
    // Each layer adds three results to x in turn: self attention, cross attention and
    // feed-forward, each computed from a normalised copy of x.
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereDecBlock & b = w.dec_blocks[l];
        ggml_tensor * h = g.norm(x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q = g.linear(b.self.q_w, h, b.self.q_b);
        ggml_tensor * k = g.linear(b.self.k_w, h, b.self.k_b);
        ggml_tensor * v = g.linear(b.self.v_w, h, b.self.v_b);
        const CacheRegion region = layer_region(static_cast<int64_t>(l), cache.n_ctx, cache.n_batch, s.h, streams);
        // Keys and values are written the same way. With write.rows the target row is an input
        // tensor, so one graph serves all steps; without it, n_past is fixed in the view's offset
        // and the graph fits that one position only. The second way writes n rows in a block:
        // n_past 7 and n 3 fill rows 7 to 9 of the layer's region.
        for (auto [src, dst] : {std::pair{k, cache.self_k}, std::pair{v, cache.self_v}}) {
            ggml_tensor * written =
                write.rows != nullptr
                    ? ggml_set_rows(ctx,
                                    ggml_view_3d(ctx, dst, s.h, cache.n_ctx, streams, s.h * es,
                                                 static_cast<size_t>(cache.n_ctx * s.h) * es, region.at * es),
                                    ggml_reshape_3d(ctx, src, s.h, 1, streams), write.rows)
                    : ggml_cpy(ctx, src,
                               ggml_view_1d(ctx, dst, s.h * n, (region.at + static_cast<size_t>(write.n_past * s.h)) * es));
            // The write has to enter the graph before the attention is built. The attention reads
            // views of the cache tensor and has no link to this node, so graph order alone makes
            // it see the new rows. Without this call the write would not be part of the graph at
            // all.
            ggml_build_forward_expand(graph, written);
        }
        // The rows written above are among those read, so a token attends to itself as well as to
        // the past.
        ggml_tensor * attn =
            cached_attention(ctx, q, cache.self_k, cache.self_v, seen.positions, region, seen.mask, s, flash);
        // Observed layers record three tensors each, in the order self attention, cross attention,
        // feed-forward; readers of block_outs depend on that order.
        const bool observed = record != nullptr && style.sublayer_outputs && observed_layer(l, w.dec_blocks.size());
        ggml_tensor * self_out = g.linear(b.self.out_w, attn, b.self.out_b);
        if (observed) self_out = sublayer_out(g, self_out, l, "self_attn", *record);
        x = ggml_add(ctx, x, self_out);
        h = g.norm(x, b.norm_cross_w, b.norm_cross_b);
        ggml_tensor * cross_out =
            cross_attention(ctx, h, cache, b.cross, s, static_cast<int64_t>(l), seen.t_enc, seen.cross_mask, streams, flash);
        if (observed) cross_out = sublayer_out(g, cross_out, l, "cross_attn", *record);
        x = ggml_add(ctx, x, cross_out);
        h = g.linear(b.ff_in_w, g.norm(x, b.norm_ff_w, b.norm_ff_b), b.ff_in_b);
        // Any activation name other than "relu" selects SiLU.
        h = hp.activation == "relu" ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
        ggml_tensor * ff_out = g.linear(b.ff_out_w, h, b.ff_out_b);
        if (observed) ff_out = sublayer_out(g, ff_out, l, "ffn", *record);
        x = ggml_add(ctx, x, ff_out);
        // Styles without sub-layer outputs record one tensor per layer instead, after its last
        // addition, so block_outs is indexed by layer.
        if (record != nullptr && !style.sublayer_outputs) {
            const std::string name = "dec.block." + std::to_string(l) + ".out";
            x = g.stage(x, name.c_str(), "decoder");
            ggml_set_output(x);
            record->block_outs.push_back(x);
        }
    }
    return g.norm(x, w.final_norm_w, w.final_norm_b);
}

// Without a separate head matrix the token embedding is used as the output projection, so both
// share the same weights.
ggml_tensor * head_logits(const Graph & g, const CohereWeights & w, ggml_tensor * x) {
    return g.linear(w.head_w != nullptr ? w.head_w : w.token_embd, x, w.head_b);
}

// Picks the row that predicts the next token. For 4 rows the view starts 3 row strides in; a
// single row is returned as it is.
ggml_tensor * last_row(ggml_context * ctx, ggml_tensor * logits) {
    const int64_t n = logits->ne[1];
    if (n < 2) return logits;
    return ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], (n - 1) * logits->nb[1]));
}

}  // namespace

// Early returns leave graph null, though mel_in or pre_encode may already be set. The graph object
// is created last, once the whole chain of tensors exists.
CohereEncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                       int n_mel_frames, ggml_type type, bool flash, const char * backend_name,
                                       const GraphStyle & style) {
    CohereEncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", style.family,
                static_cast<void *>(ctx), n_mel_frames);
        return r;
    }
    // Rejected up front because the front end built below is made for this geometry.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                style.family, hp.subsampling_factor, hp.num_mels);
        return r;
    }
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    // True if the style asks for it or the backend name contains Vulkan or CUDA; a null name
    // matches neither.
    const bool default_dw = style.direct_dw || name_has(backend_name, "Vulkan") || name_has(backend_name, "CUDA");
    policy.direct_dw =
        conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", default_dw);

    Graph g(ctx, 1e-5f, debug::enabled());
    // Frames are the fastest-running dimension, so the buffer holds all frames of one mel band
    // before the next band.
    r.mel_in = g.input(GGML_TYPE_F32, "mel.in", n_mel_frames, hp.num_mels);
    const conformer::PreEncodeView front{w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b,
                                         w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.pre_out_w, w.pre_out_b};
    ggml_tensor * x = conformer::build_pre_encode(g, front, r.mel_in, policy, "enc.pre_encode", style.family, nullptr);
    if (x == nullptr) return r;
    r.pre_encode = g.stage(x, "enc.pre_encode.out", "encoder.pre_encode");
    // The frame count after subsampling, read from the built tensor so that it agrees with what
    // the front end really produces.
    const int64_t t = x->ne[1];
    const size_t n_blocks = w.blocks.size();
    // One row per relative distance from -(t - 1) to t - 1, so 100 frames need 199 rows. Without
    // blocks nothing would use this input, and pos_emb stays null; a caller has to check it before
    // uploading.
    if (n_blocks > 0) r.pos_emb = g.input(GGML_TYPE_F32, "pos_emb.in", hp.enc_d_model, 2 * t - 1);

    conformer::BlockParams params;
    params.d_model = hp.enc_d_model;
    params.n_heads = hp.enc_n_heads;
    params.kernel_size = hp.conv_kernel;
    params.kv_cast_type = static_cast<uint32_t>(type);
    params.flash_attn = flash;
    params.direct_pw = policy.direct_pw;
    params.direct_dw = policy.direct_dw;
    const int half = hp.enc_n_layers / 2;
    // For 12 layers the middle is block 6 in the numbered style and block 5 otherwise. With fewer
    // than 2 layers the second form turns -1 into the largest size_t, which matches no block.
    const size_t mid = static_cast<size_t>(style.numbered_mid_block ? half : half - 1);
    for (size_t i = 0; i < n_blocks; ++i) {
        x = conformer::build_conformer_block(g, x, r.pos_emb, block_view(w.blocks[i]), params);
        if (x == nullptr) return r;
        if (style.numbered_mid_block) {
            if (i == 0) r.block0 = numbered_block(g, x, i);
            else if (i == mid && half >= 1) r.block_mid = numbered_block(g, x, i);
            // A block gets one name only. With 2 layers, block 1 is already the middle one, so
            // block_last stays null and callers must allow for that.
            if (i > 0 && i + 1 == n_blocks && i != mid) r.block_last = numbered_block(g, x, i);
            continue;
        }
        if (i == 0) r.block0 = named_block(g, x, i, "encoder.block0.out");
        else if (i == mid) r.block_mid = named_block(g, x, i, "encoder.block_mid.out");
        if (i > 0 && i + 1 == n_blocks) r.block_last = named_block(g, x, i, "encoder.block_last.out");
    }
    // A view, so that the last block keeps its own name.
    r.final = g.stage(ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0), style.native_name, style.native_label);
    x = r.final;
    // A family without the projection decodes the encoder's own width.
    if (w.enc_dec_proj_w != nullptr) x = g.linear(w.enc_dec_proj_w, x, w.enc_dec_proj_b);
    else x = ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);  // the native output keeps its name
    r.out = g.stage(x, style.out_name, style.out_label);
    // Keeps the encoder result readable after the run; it is copied out or fed to the cross graph.
    ggml_set_output(r.out);
    r.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (r.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", style.family);
        return r;
    }
    ggml_build_forward_expand(r.graph, r.out);
    return r;
}

namespace {

// Every layer's cross keys and values of n_batch streams of t_enc frames
// each, written to the front of each stream's region of the cache.
CohereCrossGraph cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                CohereKvCache & cache, int t_enc, int n_batch, int nodes, const char * what) {
    // Starts with a null graph, which is what the caller sees if creation fails below.
    CohereCrossGraph r;
    const Graph g(ctx);
    const int64_t h = hp.dec_hidden;
    r.encoder_out = g.input(GGML_TYPE_F32, "dec.encoder_out", h, t_enc, n_batch);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) {
        // A null what means that the caller wants no log line.
        if (what != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
        return r;
    }
    const size_t es = ggml_element_size(cache.cross_k);
    // The stream stride comes from the cache's own frame count. If the cache holds 500 frames per
    // stream and the graph 300, streams still start 500 rows apart and rows 300 to 499 are left
    // untouched.
    const size_t row = static_cast<size_t>(h) * es, stream = static_cast<size_t>(cache.t_enc) * row;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereAttention & a = w.dec_blocks[l].cross;
        const size_t at = layer_region(static_cast<int64_t>(l), cache.t_enc, cache.n_batch, h, n_batch).at * es;
        ggml_tensor * k = g.linear(a.k_w, r.encoder_out, a.k_b);
        ggml_tensor * v = g.linear(a.v_w, r.encoder_out, a.v_b);
        // The copies into the cache are the whole purpose of this graph and nothing depends on
        // them, so each one is added to the graph explicitly.
        for (auto [src, dst] : {std::pair{k, cache.cross_k}, std::pair{v, cache.cross_v}})
            ggml_build_forward_expand(graph, ggml_cpy(ctx, src, ggml_view_3d(ctx, dst, h, t_enc, n_batch, row, stream, at)));
    }
    r.graph = graph;
    return r;
}

}  // namespace

// Handles one stream. On a batched cache it fills the first stream of each layer and leaves the
// others alone.
CohereCrossGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                      CohereKvCache & cache, int t_enc, const GraphStyle & style) {
    if (ctx == nullptr || t_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", style.family,
                static_cast<void *>(ctx), t_enc);
        return {};
    }
    return cross_kv_graph(ctx, w, hp, cache, t_enc, 1, kCrossNodes, message(style, "cross_kv").c_str());
}

CohereCrossGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                              CohereKvCache & cache, int t_enc, int n_batch) {
    // The views are laid out for the cache's streams and frames, so a different batch size or more
    // frames than allocated is refused. No line is logged; the caller turns the null graph into an
    // error.
    if (ctx == nullptr || t_enc < 1 || n_batch < 1 || n_batch != cache.n_batch || t_enc > cache.t_enc) return {};
    return cross_kv_graph(ctx, w, hp, cache, t_enc, n_batch, kCrossBatchedNodes, nullptr);
}

// Cross attention for callers that hold loose weight tensors. It reads the first stream of the
// cache without a mask, so the first t_enc frames must have been filled beforehand.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const CohereKvCache & cache, ggml_tensor * W_q,
                               ggml_tensor * b_q, ggml_tensor * W_o, ggml_tensor * b_o, int Nh, int H, int layer,
                               int t_enc, bool flash) {
    // The key and value weights stay null because the cache already holds their products.
    const CohereAttention a{.q_w = W_q, .q_b = b_q, .out_w = W_o, .out_b = b_o};
    return cross_attention(ctx, x, cache, a, Shape{H, Nh, H / Nh}, layer, t_enc, nullptr, 1, flash);
}

// Takes any number of tokens from n_past on, which suits both a prompt and single steps rebuilt
// each time. The position is built into the graph, so the next step needs a new one.
CohereDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          CohereKvCache & cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                          bool flash, const GraphStyle & style) {
    CohereDecoderGraph r;
    if (ctx == nullptr || n_tokens < 1 || t_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", style.family,
                static_cast<void *>(ctx), n_tokens, t_enc);
        return r;
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    r.token_ids = g.input(GGML_TYPE_I32, "dec.token_ids", n_tokens);
    r.pos_ids = g.input(GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    ggml_tensor * mask = nullptr;
    // A single token may see everything up to itself and needs no mask. Several tokens must not
    // see later ones: with n_past 3 and 2 tokens the mask is 5 wide, and its first row has to hide
    // position 4.
    if (n_tokens >= 2) {
        r.causal_mask = g.input(GGML_TYPE_F32, "dec.causal_mask", n_past + n_tokens, n_tokens);
        // The caller fills plain 32-bit floats, and the conversion to half precision happens
        // inside the graph.
        mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = layers::new_graph(ctx, kDecoderNodes, message(style, "decoder_kv").c_str());
    if (graph == nullptr) return r;
    ggml_tensor * x = decoder_body(g, graph, w, hp, cache, r.token_ids, r.pos_ids, n_tokens, SelfWrite{n_past, nullptr},
                                   Attended{n_past + n_tokens, mask, t_enc}, flash, style, &r);
    r.out_before_head = g.stage(x, "dec.out_before_head", "decoder");
    ggml_set_output(x);
    r.logits_raw = g.stage(head_logits(g, w, x), "dec.logits_raw", "decoder");
    ggml_set_output(r.logits_raw);
    ggml_tensor * end = nullptr;
    // Softmax and logarithm keep the order of the scores, so the best token can be taken from the
    // raw logits and the normalising is skipped. Just the last row is searched, while logits still
    // covers all tokens.
    if (argmax) {
        r.logits = r.logits_raw;
        end = r.argmax = ggml_argmax(ctx, last_row(ctx, r.logits_raw));
        ggml_set_name(r.argmax, "dec.argmax");
    } else {
        // Families with log_softmax get log probabilities, the others the raw scores, in both
        // cases for each token and not just the last.
        r.logits = hp.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)) : r.logits_raw;
        end = r.logits = g.stage(r.logits, "dec.logits", "decoder");
    }
    ggml_set_output(end);
    // Adds all that end depends on; the cache writes are in the graph already.
    ggml_build_forward_expand(graph, end);
    r.graph = graph;
    return r;
}

// Meant to be built once and run for many tokens: position, cache row and mask are inputs, and the
// shapes do not depend on how far decoding has come.
CohereStepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                 CohereKvCache & cache, int max_n_kv, int t_enc, bool flash, const GraphStyle & style) {
    CohereStepGraph r;
    r.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1 || t_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", style.family, max_n_kv, t_enc);
        return r;
    }
    // Attending more rows than n_ctx would run into the region of the next stream or layer.
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", style.family, max_n_kv,
                cache.n_ctx);
        return r;
    }
    Graph g(ctx);
    r.token_id = g.input(GGML_TYPE_I32, "step.token_id", 1);
    r.pos_id = g.input(GGML_TYPE_I32, "step.pos_id", 1);
    r.kv_idx = g.input(GGML_TYPE_I64, "step.kv_idx", 1);
    // The graph attends all max_n_kv rows at each step, so the caller has to hide the rows not yet
    // written. After 10 tokens in a width of 64, rows 10 to 63 must be hidden.
    r.mask = g.input(GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph * graph = layers::new_graph(ctx, kDecoderNodes, message(style, "step").c_str());
    if (graph == nullptr) return r;
    // With rows given, the 0 for n_past is not used.
    ggml_tensor * x = decoder_body(g, graph, w, hp, cache, r.token_id, r.pos_id, 1, SelfWrite{0, r.kv_idx},
                                   Attended{max_n_kv, r.mask, t_enc}, flash, style, nullptr);
    r.argmax = ggml_argmax(ctx, head_logits(g, w, x));
    ggml_set_name(r.argmax, "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(graph, r.argmax);
    r.graph = graph;
    return r;
}

// One token per stream and step. All checks but the flash one fail without a log line, and graph
// stays null in each case.
CohereBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                               CohereKvCache & cache, int n_kv, int t_enc, int n_batch, bool flash,
                                               const GraphStyle & style) {
    CohereBatchedStepGraph r;
    if (ctx == nullptr || n_kv < 1 || t_enc < 1 || n_batch < 1) return r;
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", style.family);
        return r;
    }
    // The batch size must match exactly, since it sets where each layer begins; width and frames
    // may be smaller than the cache, because they only limit what is read.
    if (n_batch != cache.n_batch || n_kv > cache.n_ctx || t_enc > cache.t_enc) return r;
    Graph g(ctx);
    r.token_ids = g.input(GGML_TYPE_I32, "step.token_ids", n_batch);
    r.pos_ids = g.input(GGML_TYPE_I32, "step.pos_ids", n_batch);
    // One row index per stream, so the streams may write at different positions within the same
    // step.
    r.kv_idx = g.input(GGML_TYPE_I64, "step.kv_idx", 1, n_batch);
    // One query row per stream; the dimension of size 1 for the heads lets ggml apply the same
    // mask to all of them.
    r.self_mask = g.input(GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, n_batch);
    r.cross_mask = g.input(GGML_TYPE_F16, "step.cross_mask", t_enc, 1, 1, n_batch);
    // Uploaded once for all steps: as an output its memory is never lent to later nodes.
    ggml_set_output(r.cross_mask);
    ggml_cgraph * graph = layers::new_graph(ctx, kStepBatchedNodes, message(style, "step(batched)").c_str());
    if (graph == nullptr) return r;
    // x holds one row per stream here, so the head below yields one argmax for each of them.
    ggml_tensor * x = decoder_body(g, graph, w, hp, cache, r.token_ids, r.pos_ids, 1, SelfWrite{0, r.kv_idx},
                                   Attended{n_kv, r.self_mask, t_enc, r.cross_mask, n_batch}, true, style, nullptr);
    r.argmax = ggml_argmax(ctx, head_logits(g, w, x));
    ggml_set_name(r.argmax, "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(graph, r.argmax);
    // Set together with graph at the end, so a failed build does not report the requested sizes.
    r.n_kv = n_kv;
    r.n_batch = n_batch;
    r.graph = graph;
    return r;
}

}  // namespace transcribe::cohere
