/*
 * Builds the ggml graphs that turn mel frames into audio tokens, for whole clips or for streamed
 * chunks. A clip goes through one graph: two convolutions, the attention blocks, a final norm and
 * the projector. Streaming cuts that path in two: the embedder chunk takes earlier frames in place
 * of padding, and the encoder chunk keeps keys and values in a cache. Both routes share conv_gelu
 * and block and part in the keys callback. Between chunks the caller carries the convolution
 * frames over and chooses the cache rows to write and read.
 */
#include "arch/voxtral_realtime/encoder.h"

#include "arch/voxtral_realtime/projector.h"
#include "base/log.h"
#include "base/prec.h"
#include "blocks/conformer.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace transcribe::voxtral_realtime {
namespace {

constexpr int kEncoderNodes = 8192;
constexpr int kEmbedderNodes = 2048;

// Convolution of time-major x [L, C_in, B], bias per output channel, GELU.
ggml_tensor * conv_gelu(const Graph & g, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x, int stride) {
    // The convolution itself pads nothing, so the caller has to put the past frames, or zeros, in
    // front.
    ggml_tensor * y = conformer::conv_1d_f32(g, w, x, stride, 0, 1);
    y = ggml_add(g.ctx, y, ggml_reshape_2d(g.ctx, b, 1, b->ne[0]));
    return ggml_gelu_erf(g.ctx, y);
}

// Mel frames [M, n, B] -> embedder frames [D, T_enc, B]: causal padding in
// front of both convolutions, the second of stride 2.
ggml_tensor * embed(const Graph & g, const Weights & w, ggml_tensor * mel) {
    ggml_context * ctx = g.ctx;
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [n, M, B]
    // Zeros go on the left only, so no frame sees the future. With a kernel of 3, 8 mel frames
    // padded to 10 give 8 here; the next line pads those to 9 and stride 2 leaves 4.
    x = conv_gelu(g, w.conv0_w, w.conv0_b, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), 1);
    x = conv_gelu(g, w.conv1_w, w.conv1_b, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), 2);
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// Attention of queries [hd, heads, T, B] over keys and values [hd, n_kv,
// heads, B]: [A, T, B].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                        float scale, bool flash) {
    const int64_t hd = q->ne[0], heads = q->ne[1], t = q->ne[2], b = q->ne[3];
    ggml_tensor * qh = ggml_permute(ctx, q, 0, 2, 1, 3);
    ggml_tensor * out;  // [hd, heads, T, B]
    if (flash) {
        out = prec_set_acc(ggml_flash_attn_ext(ctx, qh, k, v, mask, scale, 0.0f, 0.0f));
    } else {
        // Scores are [n_kv, T, heads, B], so the softmax runs over the keys, after scaling and
        // adding the mask; a hidden key's -inf becomes weight 0.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, qh), mask, scale, 0.0f);
        // ggml_mul_mat contracts the first dimension, so the values need n_kv in front. The
        // product [hd, T, heads, B] is then permuted to the layout flash attention returns
        // directly.
        ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, out, hd * heads, t, b);
}

// One block over x [D, T, B]; `keys` turns the rotated keys and the values
// [hd, heads, T, B] into what the queries attend to.
ggml_tensor * block(const Graph & g, const EncBlock & w, const HParams & hp, ggml_tensor * x, ggml_tensor * positions,
                    ggml_tensor * mask, bool flash,
                    const std::function<std::pair<ggml_tensor *, ggml_tensor *>(ggml_tensor *, ggml_tensor *)> & keys) {
    ggml_context * ctx = g.ctx;
    const int64_t hd = hp.enc_head_dim, heads = hp.enc_n_heads, t = x->ne[1], b = x->ne[2];
    const float eps = hp.enc_rms_norm_eps;
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w.attn_norm);
    const auto split = [&](ggml_tensor * y) { return ggml_reshape_4d(ctx, y, hd, heads, t, b); };
    const auto rotate = [&](ggml_tensor * y) {
        // ggml_rope_ext takes one position per index of the third dimension, so the rotation has
        // to come before attention swaps heads and time.
        return ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                             hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    ggml_tensor * q = rotate(split(g.linear(w.q_w, h, w.q_b)));
    ggml_tensor * k = rotate(split(g.matmul(w.k_w, h)));
    ggml_tensor * v = split(g.linear(w.v_w, h, w.v_b));
    // Keys arrive here already rotated by their own positions, so a cached key stays valid for
    // later chunks and is not rotated again.
    const auto [keys_t, values_t] = keys(k, v);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * attn = attention(ctx, q, keys_t, values_t, mask, scale, flash);
    x = ggml_add(ctx, x, g.linear(w.out_w, attn, w.out_b));
    h = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w.ffn_norm);
    // The first argument goes through SiLU and gates the second, so gate and up must not be
    // swapped.
    h = ggml_swiglu_split(ctx, g.matmul(w.gate, h), g.matmul(w.up, h));
    return ggml_add(ctx, x, g.linear(w.down, h, w.down_b));
}

// The whole sequence's own keys: [hd, T, heads, B], cast to F16 for flash
// attention unless the key weight is F32.
std::pair<ggml_tensor *, ggml_tensor *> own_keys(ggml_context * ctx, const EncBlock & w, bool flash, ggml_tensor * k,
                                                 ggml_tensor * v) {
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    if (flash && w.k_w->type != GGML_TYPE_F32) {
        k = ggml_cast(ctx, k, GGML_TYPE_F16);
        v = ggml_cast(ctx, v, GGML_TYPE_F16);
    }
    return {k, v};
}

// Single and batched clips share this body; the flag changes names, dumps and output rank, so a
// batch of one still skips the final reshape to two dimensions. All clips have n_mel frames and
// share one mask and one position list, so shorter clips must be padded by the caller, and the
// mask cannot hide one clip's padding alone.
EncoderGraph build_clip(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel, bool batched,
                        int32_t n_batch, bool flash, bool dump) {
    EncoderGraph out;
    const int32_t batch = batched ? n_batch : 1;
    if (ctx == nullptr || n_mel <= 4 || batch <= 0) {
        if (batched)
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                    n_mel, n_batch);
        else
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel);
        return out;
    }
    const int32_t t_enc = encoder_frames(n_mel), n_audio = audio_tokens(hp, n_mel);
    if (n_audio < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, batched ? "voxtral_realtime encoder(batched): T_enc=%d too small"
                                              : "voxtral_realtime encoder: T_enc=%d too small",
                t_enc);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, batched ? "voxtral_realtime encoder(batched): ggml_new_graph_custom failed"
                                              : "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return out;
    }
    Graph g(ctx, hp.enc_rms_norm_eps, dump && !batched);
    out.mel = g.input(GGML_TYPE_F32, batched ? "enc.mel.in.batched" : "enc.mel.in", hp.enc_num_mel_bins, n_mel, batch);
    out.positions = g.input(GGML_TYPE_I32, batched ? "enc.positions.batched" : "enc.positions", t_enc);
    // Keys run along the first dimension, queries along the second, as window_mask lays them out
    // with both offsets 0.
    out.mask = g.input(GGML_TYPE_F16, batched ? "enc.attn_mask.batched" : "enc.attn_mask", t_enc, t_enc);
    ggml_tensor * x = embed(g, w, out.mel);
    if (!batched) x = g.stage(x, "enc.embedder.out", "enc");
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const EncBlock & b = w.enc_blocks[i];
        x = block(g, b, hp, x, out.positions, out.mask, flash,
                  [&](ggml_tensor * k, ggml_tensor * v) { return own_keys(ctx, b, flash, k, v); });
        if (!batched) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            x = g.stage(x, name, "enc.block");
        }
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.final_norm);
    if (!batched) x = g.stage(x, "enc.out", "enc");
    out.output = stack_frames_project(g, x, hp.proj_downsample, w.proj1, w.proj2);
    if (!batched) out.output = ggml_reshape_2d(ctx, out.output, out.output->ne[0], out.output->ne[1]);
    ggml_set_name(out.output, batched ? "proj.out.batched" : "proj.out");
    ggml_set_output(out.output);
    ggml_build_forward_expand(graph, out.output);
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(graph, d.tensor);
    out.dumps = std::move(g.dumped);
    out.graph = graph;
    out.t_enc = t_enc;
    out.n_audio = n_audio;
    return out;
}

}  // namespace

// Query i stands for frame q0 + i and key j for k0 + j; a key is open from 0 to window - 1 frames
// back. With window 3, q0 = 10, k0 = 8 and four keys, frame 10 sees 8, 9 and 10 but not 11, while
// frame 11 sees 9, 10 and 11. Each query needs an open key, since a softmax over nothing but -inf
// yields NaN.
std::vector<ggml_fp16_t> window_mask(int32_t n_queries, int64_t q0, int32_t n_keys, int64_t k0, int32_t window) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_queries) * static_cast<size_t>(n_keys), shut);
    for (int32_t i = 0; i < n_queries; ++i)
        for (int32_t j = 0; j < n_keys; ++j) {
            const int64_t back = q0 + i - (k0 + j);
            if (back >= 0 && back < window) mask[static_cast<size_t>(i) * n_keys + j] = open;
        }
    return mask;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel, bool flash,
                                 bool dump) {
    return build_clip(ctx, w, hp, n_mel, false, 1, flash, dump);
}

EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel,
                                         int32_t n_batch, bool flash) {
    return build_clip(ctx, w, hp, n_mel, true, n_batch, flash, false);
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                              int32_t n_new) {
    EmbedderChunkGraph out;
    // An even count keeps the stride-2 convolution in step: each chunk yields n_new / 2 frames and
    // the next one starts on the same phase as in the whole clip.
    if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kEmbedderNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return out;
    }
    Graph g(ctx, hp.enc_rms_norm_eps);
    const int64_t d = hp.enc_d_model;
    out.mel = g.input(GGML_TYPE_F32, "enc.mel.chunk.in", hp.enc_num_mel_bins, n_new);
    // Zeros in both caches give the first chunk the same start as a whole clip. The graph returns
    // the next conv1 frame but no conv0 frames, so the caller keeps the last two mel frames
    // itself.
    out.conv0_cache = g.input(GGML_TYPE_F32, "enc.conv0.cache", hp.enc_num_mel_bins, 2);
    out.conv1_cache = g.input(GGML_TYPE_F32, "enc.conv1.cache", d, 1);
    // The cached frames stand where the whole clip has its causal padding.
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, out.conv0_cache, out.mel, 1)));
    x = conv_gelu(g, w.conv0_w, w.conv0_b, x, 1);  // [n_new, D]
    // x is time-major, so the last frame is one element of every channel: with n_new = 8, index 7
    // in each of d rows. It has to be taken before the concat below replaces x, and its transpose
    // matches conv1_cache, ready to be fed back.
    ggml_tensor * last = ggml_view_2d(ctx, x, 1, d, x->nb[1], static_cast<size_t>(n_new - 1) * x->nb[0]);
    out.conv1_next = ggml_cont(ctx, ggml_transpose(ctx, last));
    ggml_set_name(out.conv1_next, "enc.conv1.cache.next");
    ggml_set_output(out.conv1_next);
    x = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, out.conv1_cache)), x, 0);
    x = conv_gelu(g, w.conv1_w, w.conv1_b, x, 2);
    out.output = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));
    ggml_set_name(out.output, "enc.embedder.chunk.out");
    ggml_set_output(out.output);
    ggml_build_forward_expand(graph, out.output);
    // conv1_next does not lie on the path to the output, so without its own expansion it would not
    // be computed.
    ggml_build_forward_expand(graph, out.conv1_next);
    out.graph = graph;
    out.n_out = n_new / 2;
    return out;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunkGraph out;
    const int32_t r = hp.proj_downsample, n_ctx = cache.n_ctx;
    const bool present = ctx != nullptr && cache.k != nullptr && cache.v != nullptr;
    // Whole tokens need n_new to be a multiple of the downsampling factor. Both ranges must lie
    // inside the cache without wrapping, and the sums are taken in 64 bits so that large slots
    // cannot overflow past the test. The caller's read range has to cover the rows being written
    // for the new frames to attend to themselves.
    if (!present || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || r <= 0 || n_new % r != 0 ||
        int64_t{n_ctx} < int64_t{read_start} + read_len || int64_t{n_ctx} < int64_t{write_slot} + n_new) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, n_ctx);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return out;
    }
    Graph g(ctx, hp.enc_rms_norm_eps);
    const int64_t d = hp.enc_d_model, hd = hp.enc_head_dim, heads = hp.enc_n_heads, a = hd * heads;
    out.embed = g.input(GGML_TYPE_F32, "enc.chunk.embed_in", d, n_new);
    out.positions = g.input(GGML_TYPE_I32, "enc.chunk.positions", n_new);
    // In window_mask terms k0 is the frame held in row read_start and q0 the first new frame, so
    // the rows read must hold consecutive frames.
    out.mask = g.input(GGML_TYPE_F16, "enc.chunk.mask", read_len, n_new);
    // One cache row holds all heads of one frame. The element size comes from cache.k and serves
    // cache.v as well, so both must have the same type.
    const size_t element = ggml_element_size(cache.k), row = static_cast<size_t>(a) * element;
    ggml_tensor * x = out.embed;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        // Layers lie one after another, n_ctx rows each: with n_ctx = 100, layer 2 and write_slot
        // 10, the copy starts at row 210.
        const size_t layer = i * static_cast<size_t>(n_ctx) * row;
        const auto keys = [&](ggml_tensor * k, ggml_tensor * v) {
            const auto write = [&](ggml_tensor * cached, ggml_tensor * values) {
                ggml_tensor * slot = ggml_view_2d(ctx, cached, a, n_new, row, layer + static_cast<size_t>(write_slot) * row);
                // The read views below carry no link to this copy, so the graph order alone puts
                // the write before the read. Expanding the copy here, before attention is built,
                // is what secures that order.
                ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, values, a, n_new), slot));
            };
            write(cache.k, k);
            write(cache.v, v);
            // Swapped strides give [hd, read_len, heads] without a copy: frames are one row apart
            // and heads hd elements apart. With hd = 64 in F16, head 1 starts 128 bytes into the
            // row.
            const auto read = [&](ggml_tensor * cached) {
                return ggml_view_3d(ctx, cached, hd, read_len, heads, row, static_cast<size_t>(hd) * element,
                                    layer + static_cast<size_t>(read_start) * row);
            };
            return std::pair{read(cache.k), read(cache.v)};
        };
        x = block(g, w.enc_blocks[i], hp, x, out.positions, out.mask, flash, keys);
    }
    out.enc_out = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.final_norm);
    ggml_set_name(out.enc_out, "enc.chunk.enc_out");
    ggml_tensor * p = stack_frames_project(g, out.enc_out, r, w.proj1, w.proj2);
    out.output = ggml_reshape_2d(ctx, p, p->ne[0], p->ne[1]);
    ggml_set_name(out.output, "enc.chunk.proj_out");
    ggml_set_output(out.output);
    ggml_set_output(out.enc_out);
    ggml_build_forward_expand(graph, out.output);
    ggml_build_forward_expand(graph, out.enc_out);
    out.graph = graph;
    out.n_new = n_new;
    out.read_len = read_len;
    // Every r frames make one token: 8 new frames with r = 4 give 2.
    out.n_tokens = n_new / r;
    return out;
}

}  // namespace transcribe::voxtral_realtime
