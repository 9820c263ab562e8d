// One block of a decoder-only text decoder as ggml graph nodes: RMS norm,
// rotary attention with grouped key/value heads over a KvCache (optional
// per-head query and key norms), and a SwiGLU feed-forward through one packed
// gate-up matrix. Five shapes: the whole prompt, one token, n tokens, and
// batched variants for several streams. Each returns the block's output (the
// residuals included) and expands its cache writes into `graph` first, so the
// attention reads the keys and values written in the same graph.
//
// The caller supplies the masks (F16: 0 visible, -inf hidden; key position
// fastest), the int32 rotary positions and, where rows are written by index,
// the int64 cache rows. A shape that does not fit the cache gives null with
// the error logged. Matrix products with F16 weights accumulate in F32.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>

namespace transcribe::causal_lm {

struct BlockView {
    ggml_tensor * attn_norm_w;  // [d]
    ggml_tensor * ffn_norm_w;   // [d]
    ggml_tensor * q_w;          // [d, H_q * Dh]
    ggml_tensor * k_w;          // [d, H_kv * Dh]
    ggml_tensor * v_w;          // [d, H_kv * Dh]
    ggml_tensor * o_w;          // [H_q * Dh, d]
    ggml_tensor * q_norm_w;     // [Dh], optional
    ggml_tensor * k_norm_w;     // [Dh], optional
    ggml_tensor * gate_up_w;    // [d, 2 * d_ff]: gate rows first (pack_gate_up)
    ggml_tensor * down_w;       // [d_ff, d]
    ggml_tensor * ffn_scale;    // [d], optional extra scale of the feed-forward input
};

struct BlockParams {
    int32_t n_heads = 0;     // H_q
    int32_t n_kv_heads = 0;  // H_kv, dividing H_q
    int32_t head_dim = 0;    // Dh
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_freq_base = 10000.0f;
    float attn_scale = 0.0f;    // of the attention scores; 0: 1 / sqrt(Dh)
    float branch_scale = 1.0f;  // of the attention and feed-forward outputs before their residual adds
    // The decoder around the blocks (lm_decoder.h): the token embeddings are
    // multiplied by embed_scale, the logits by logits_scale.
    float embed_scale = 1.0f;
    float logits_scale = 1.0f;
};

struct BlockOpts {
    bool flash_attn = false;
    bool last_only = false;  // only the last position goes on through the feed-forward
    int32_t stream = 0;      // the cache stream a prefill writes
    int32_t n_streams = 1;   // the cache's stream count
};

// x [d, T]: the prompt's keys and values go to positions 0..T-1 of the
// (layer, opts.stream) slice and attention covers those T positions; mask
// [T, T]. With opts.last_only the result is [d, 1].
ggml_tensor * block_prefill(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                            const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_tokens,
                            ggml_tensor * mask, ggml_tensor * positions, const BlockOpts & opts);

// x [d, 1] written at `rows` (one) of the first stream; attention over
// positions 0..n_kv-1 with mask [n_kv, 1].
ggml_tensor * block_step(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                         const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_kv,
                         ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash);

// x [d, T] written at `rows` (T) of the first stream; mask [n_kv, T]
// (fill_prefill_chunk_mask makes the one of a prefill chunk).
ggml_tensor * block_step_n(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                           const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_tokens,
                           int32_t n_kv, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash);

// x [d, S]: one token for each of the first S streams, written at rows (S,
// one per stream); attention over positions 0..n_kv-1 of each stream; mask of
// n_kv values per stream. Flash attention only: null otherwise.
ggml_tensor * block_step_batched(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                                 const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_kv,
                                 int32_t n_streams, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows,
                                 bool flash);

// x [d, T, S]: T tokens for each of the first S streams, with positions and
// rows T per stream (stream by stream); attention over positions 0..T-1 of
// each stream; mask [T, T] (or one per stream). Flash attention only.
ggml_tensor * block_prefill_batched(const Graph & g, ggml_cgraph * graph, ggml_tensor * x, const BlockView & view,
                                    const BlockParams & params, const KvCache & cache, int32_t layer, int32_t n_tokens,
                                    int32_t n_streams, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows,
                                    bool flash);

}  // namespace transcribe::causal_lm
