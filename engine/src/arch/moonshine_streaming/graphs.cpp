/*
 * Builds four separate graphs whose tensors fit end to end: encoder output is shaped as adapter
 * input, adapter output as projection input, and projected keys and values as commit input. Each
 * graph declares its own inputs, so the caller carries the data between them and may run them on
 * different numbers of frames. The builders check their arguments first and set the graph pointer
 * only when it could be created, which makes that pointer the success test. The frame-count and
 * mask helpers must agree with the encoder's convolutions and windows.
 */
#include "arch/moonshine_streaming/graphs.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer.h"
#include "blocks/whisper/layers.h"

#include <cmath>
#include <cstdio>

namespace transcribe::moonshine_streaming {
namespace {

namespace layers = whisper::layers;

// Node budgets handed to new_graph. The encoder and cross graphs grow with the layer count, so
// nodes added per layer must still fit.
constexpr int kEncoderNodes = 8192;
constexpr int kAdapterNodes = 4096;
constexpr int kCrossNodes = 4096;
constexpr int kConvHalo = 4;  // zeros before the first frame: the causal kernel of 5 sees 4 frames back

// A causal stride-2 convolution over channel-major frames x [C_in, T]: [C_out, ceil(T / 2)].
ggml_tensor * causal_conv(const Graph & g, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias) {
    ggml_context * ctx = g.ctx;
    // The convolution runs along the first dimension, so time has to come first; the copy makes
    // the transposed view contiguous.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, C_in]
    // Padding only in front keeps it causal: output i sees inputs 2i - 4 to 2i. It also fixes the
    // length: 7 frames become 11, and (11 - 5) / 2 + 1 = 4.
    t = ggml_pad_ext(ctx, t, kConvHalo, 0, 0, 0, 0, 0, 0, 0);
    t = conformer::conv_1d_f32(g, kernel, t, 2, 0, 1);
    const int64_t c_out = bias->ne[0];
    t = ggml_reshape_2d(ctx, t, ggml_nelements(t) / c_out, c_out);
    // Shaped [1, C_out], the bias broadcasts over time.
    t = ggml_add(ctx, t, ggml_reshape_2d(ctx, bias, 1, c_out));
    return ggml_cont(ctx, ggml_transpose(ctx, t));
}

// Splits [hd * heads, T] into [hd, T, heads], the layout attention works on: with hd 40 and 8
// heads, [320, 100] becomes [40, 100, 8].
ggml_tensor * by_head(ggml_context * ctx, ggml_tensor * t, int64_t hd, int64_t heads) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, heads, t->ne[1]), 0, 2, 1, 3));
}

}  // namespace

int32_t encoder_t_enc(const MoonshineStreamingHParams & hp, int64_t n_samples) {
    if (n_samples <= 0 || hp.frame_len <= 0 || n_samples < hp.frame_len) return 0;
    // A partial raw frame is dropped here, so callers pass the padded length. With frame_len 80,
    // 400 samples are 5 raw frames, then 3, then 2. The two roundings mirror the two stride-2
    // convolutions; changing either side alone would give the masks the wrong size.
    const int64_t n = n_samples / hp.frame_len;
    return static_cast<int32_t>(((n + 1) / 2 + 1) / 2);
}

void build_sliding_window_mask(int T, int left, int right, float * out) {
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j) {
            // Positive for past frames, negative for future ones; both bounds are exclusive. With
            // T = 5, left = 3 and right = 2, row 2 opens columns 0 to 3 and blocks column 4.
            const int delta = i - j;
            out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] =
                -right < delta && delta < left ? 0.0f : -INFINITY;
        }
}

bool dump_block_index(int i, int n) {
    if (n <= 8) return true;
    if (i == 0 || i == n - 1) return true;
    // rint sends halves to the even neighbour in the default rounding mode: for n = 14 the
    // quartiles 3.25, 6.5 and 9.75 give layers 3, 6 and 10, besides 0 and 13.
    for (const double q : {0.25, 0.5, 0.75})
        if (i == static_cast<int>(std::rint((n - 1) * q))) return true;
    return false;
}

moonshine::DecoderView decoder_view(const MoonshineStreamingModel & m) {
    const MoonshineStreamingHParams & hp = m.hparams;
    // Exact, and equal to dec_head_dim, because the hparams check demands d_model = n_heads *
    // head_dim.
    const int32_t hd = hp.dec_d_model / hp.dec_n_heads;
    // Rotary embedding turns dimensions in pairs, so the count is cut to an even number below:
    // head_dim 36 with factor 0.7 gives 25, then 24.
    const auto n_rot = static_cast<int32_t>(std::floor(hp.partial_rotary_factor * static_cast<float>(hp.dec_head_dim)));
    const MoonshineStreamingWeights & w = m.weights;
    // The view points into the model's weights rather than owning them, so the model must outlive
    // it.
    return {"moonshine_streaming", &w.dec_blocks,
            w.token_embd,          w.dec_final_norm_w,
            w.lm_head,             {hp.dec_d_model, hp.dec_n_heads, hd, hp.padded(hd), n_rot / 2 * 2, hp.rope_theta},
            hp.dec_ffn_dim};
}

EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_samples, bool use_flash) {
    EncoderBuild out;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void *>(ctx), n_samples);
        return out;
    }
    if (hp.frame_len < 1 || n_samples < hp.frame_len) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
                n_samples);
        return out;
    }
    // The reshape into [frame_len, n_frames] needs exactly that many samples; a remainder would
    // trip ggml's element-count check.
    if (n_samples % hp.frame_len != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, hp.frame_len);
        return out;
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    const int64_t n_frames = n_samples / hp.frame_len;
    const int32_t t_enc = encoder_t_enc(hp, n_samples);
    out.audio = g.input(GGML_TYPE_F32, "enc.audio.in", n_samples);
    g.stage(out.audio, "enc.audio.in");
    ggml_tensor * x = ggml_reshape_2d(ctx, out.audio, hp.frame_len, n_frames);
    // ggml_norm works along the first dimension, so each raw frame is normalised from its own
    // samples alone and no later audio is needed.
    x = g.stage(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    // asinh(k x) = log(k x + sqrt((k x)^2 + 1)): loud and quiet frames on one scale.
    ggml_tensor * f = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // The gain is stored as its logarithm, so the exponential keeps it positive. The square root
    // exceeds |f|, which keeps the outer logarithm's argument positive for negative f as well.
    x = ggml_log(ctx, ggml_add(ctx, f, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, f), 1.0f, 1.0f))));
    x = g.stage(x, "enc.embedder.comp.out");
    x = g.stage(ggml_silu(ctx, g.matmul(w.linear_w, x)), "enc.embedder.linear.out");
    x = g.stage(ggml_silu(ctx, causal_conv(g, x, w.conv1_w, w.conv1_b)), "enc.embedder.conv1.out");
    // From here on the second dimension must equal t_enc, the side of every mask below.
    x = g.stage(causal_conv(g, x, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");  // [d, T]

    const int64_t hd = hp.enc_head_dim, heads = hp.enc_n_heads;
    // The attention width is heads * hd, not enc_d_model, since the model may be wider than its
    // heads; attn_out_w brings the result back to model width for the residual sum.
    const moonshine::Heads h{heads * hd, heads, hd, hp.padded(hp.enc_head_dim), 0, hp.rope_theta};
    char name[64];
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
        std::snprintf(name, sizeof name, "enc.swa_mask.%d", l);
        // One mask per layer because each layer has its own left and right window. The caller must
        // fill them all before computing.
        ggml_tensor * mask = g.input(GGML_TYPE_F32, name, t_enc, t_enc);
        out.masks.push_back(mask);
        // ggml's flash attention wants a half-precision mask; the input stays F32 so the host can
        // write it directly.
        ggml_tensor * mask16 = ggml_cast(ctx, mask, GGML_TYPE_F16);
        const MoonshineStreamingEncBlock & b = w.enc_blocks[static_cast<size_t>(l)];
        // Normalisation sits on the branch only: the residual path carries x unnormalised through
        // all layers, until the final norm.
        ggml_tensor * a = g.norm(x, b.norm_attn_w, nullptr);
        ggml_tensor * q = by_head(ctx, g.matmul(b.attn_q_w, a), hd, heads);
        ggml_tensor * k = by_head(ctx, g.matmul(b.attn_k_w, a), hd, heads);
        ggml_tensor * v = by_head(ctx, g.matmul(b.attn_v_w, a), hd, heads);
        x = ggml_add(ctx, x, g.matmul(b.attn_out_w, moonshine::padded_attention(ctx, q, k, v, mask16, use_flash, h)));
        x = ggml_add(ctx, x, moonshine::feed_forward_gelu(g, g.norm(x, b.norm_ffn_w, nullptr), b));
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        if (dump_block_index(l, hp.enc_n_layers)) g.stage(x, name);
    }
    out.out = g.stage(g.norm(x, w.enc_final_norm_w, nullptr), "enc.final");
    // Marked as an output so the graph allocator does not reuse its memory before the caller reads
    // it.
    ggml_set_output(out.out);
    out.graph = layers::new_graph(ctx, kEncoderNodes, "moonshine_streaming encoder");
    if (out.graph == nullptr) return out;
    ggml_build_forward_expand(out.graph, out.out);
    out.dumped = std::move(g.dumped);
    out.t_enc = t_enc;
    return out;
}

AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int t_enc) {
    AdapterBuild out;
    if (ctx == nullptr || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), t_enc);
        return out;
    }
    // Without a projection the frames reach the decoder at encoder width, so the two widths must
    // match.
    if (w.adapter_proj == nullptr && hp.enc_d_model != hp.dec_d_model) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
        return out;
    }
    const Graph g(ctx);
    out.encoder_in = g.input(GGML_TYPE_F32, "adapter.encoder_in", hp.enc_d_model, t_enc);
    // Supplied by the caller so that a window from the middle of a stream can carry its true
    // positions; each id must be a valid row of the embedding table.
    out.pos_ids = g.input(GGML_TYPE_I32, "adapter.pos_ids", t_enc);
    out.pos_emb = ggml_get_rows(ctx, w.pos_emb, out.pos_ids);
    ggml_set_name(out.pos_emb, "adapter.pos_emb");
    // Positions are added at encoder width, before the projection.
    ggml_tensor * x = ggml_add(ctx, out.encoder_in, out.pos_emb);
    if (w.adapter_proj != nullptr) x = g.matmul(w.adapter_proj, x);
    out.out = x;
    ggml_set_name(out.out, "adapter.out");
    ggml_set_output(out.out);
    out.graph = layers::new_graph(ctx, kAdapterNodes, "moonshine_streaming adapter");
    if (out.graph == nullptr) return out;
    ggml_build_forward_expand(out.graph, out.pos_emb);
    ggml_build_forward_expand(out.graph, out.out);
    return out;
}

CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int n_frames) {
    CrossKVProjectionBuild out;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void *>(ctx), n_frames);
        return out;
    }
    ggml_cgraph * graph = layers::new_graph(ctx, kCrossNodes, "moonshine_streaming cross_kv_proj");
    if (graph == nullptr) return out;
    const Graph g(ctx);
    out.input = g.input(GGML_TYPE_F32, "dec.encoder_in_adapted.proj", hp.dec_d_model, n_frames);
    // ggml_set_name copies the text, so one buffer serves every tensor.
    char name[64];
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        // Both projections treat every frame by itself, so frames projected in pieces and joined
        // equal those projected at once. That is what lets a stream project only its new frames.
        const MoonshineStreamingDecBlock & b = w.dec_blocks[l];
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        ggml_tensor * k = ggml_set_name(g.matmul(b.cross_k_w, out.input), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        ggml_tensor * v = ggml_set_name(g.matmul(b.cross_v_w, out.input), name);
        for (ggml_tensor * t : {k, v}) {
            ggml_set_output(t);
            ggml_build_forward_expand(graph, t);
        }
        out.k.push_back(k);
        out.v.push_back(v);
    }
    out.graph = graph;
    return out;
}

CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               moonshine::MoonshineKvCache & cache, int t_enc) {
    CrossKVCommitBuild out;
    // Tested before n_cross() in the condition below, so an unallocated cache is never asked for
    // its size.
    const bool cache_ok = cache.cross.k != nullptr && cache.cross.v != nullptr;
    if (ctx == nullptr || t_enc < 1 || !cache_ok || t_enc > cache.n_cross()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void *>(ctx), t_enc, cache_ok ? "ok" : "null");
        return out;
    }
    ggml_cgraph * graph = layers::new_graph(ctx, kCrossNodes, "moonshine_streaming cross_kv_commit");
    if (graph == nullptr) return out;
    const Graph g(ctx);
    const int64_t d = hp.dec_d_model;
    // Taken from the keys and used for the values as well: both tensors must have the same element
    // type.
    const size_t e = ggml_element_size(cache.cross.k);
    char name[64];
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        // Layers are spaced by the cache's capacity, not by t_enc. With d = 320, capacity 100 and
        // 2-byte elements, layer 2 starts at byte 128000. When t_enc is smaller, the rest of the
        // layer's slot keeps its old contents.
        const size_t offset = static_cast<size_t>(d * cache.n_cross()) * static_cast<size_t>(l) * e;
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
        ggml_tensor * k = g.input(GGML_TYPE_F32, name, d, t_enc);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
        ggml_tensor * v = g.input(GGML_TYPE_F32, name, d, t_enc);
        // Nothing in the graph consumes the copy, so it must be expanded explicitly or it would
        // not run. ggml_cpy also converts the F32 input to the cache's type.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross.k, d * t_enc, offset)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross.v, d * t_enc, offset)));
        out.k_in.push_back(k);
        out.v_in.push_back(v);
    }
    out.graph = graph;
    return out;
}

}  // namespace transcribe::moonshine_streaming
