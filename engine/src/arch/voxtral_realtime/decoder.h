// The decoder graphs of Voxtral Realtime over the session's KV caches: the
// prompt prefill, the one-token step and the verify step of speculative
// decoding (several tokens at consecutive positions) on the single-stream
// cache, and the prefill and step of a batch on a multi-stream one. The
// input of every position is its token's embedding plus its audio token;
// with the time-conditioning scales given, layer l's feed-forward norm is
// column l of them. The callers upload the inputs (masks F16: 0 visible,
// -inf hidden, one row of keys per query) and compute.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/kv_cache.h"
#include "blocks/audio_lm/batch_decode.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

struct PrefillGraph {
    ggml_tensor * ids = nullptr;        // "dec.input_ids" I32 [T]
    ggml_tensor * audio = nullptr;      // "dec.audio_in" F32 [H, T]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V] (last position) or "dec.logits_all" [V, T]
    std::vector<DumpStage> dumps;
    ggml_cgraph * graph = nullptr;
    int32_t tokens = 0;
};

// Positions 0..T-1 into cache rows 0..T-1. No graph (logged) for T <= 0 or a
// cache without room.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * scales, int32_t t, bool flash,
                                 bool all_logits, bool dump = false);

// T rows at the positions and cache rows the caller gives, attending to the
// first max_n_kv cache rows: "step.*" for one row, "verify.*" otherwise.
struct RowsGraph {
    ggml_tensor * ids = nullptr;        // I32 [T]
    ggml_tensor * audio = nullptr;      // F32 [H, T]
    ggml_tensor * positions = nullptr;  // I32 [T]
    ggml_tensor * rows = nullptr;       // I64 [T], the cache rows written
    ggml_tensor * mask = nullptr;       // F16 [max_n_kv, T]
    ggml_tensor * argmax = nullptr;     // I32 [T]
    ggml_tensor * logits = nullptr;     // F32 [V] for a step, [V, T] for a verify
    ggml_cgraph * graph = nullptr;
    int32_t tokens = 0;
    int32_t max_n_kv = 0;
};

RowsGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * scales, int32_t max_n_kv, bool flash);
RowsGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                             const causal_lm::KvCache & cache, ggml_tensor * scales, int32_t t_verify,
                             int32_t max_n_kv, bool flash);

// The decoder block of the batched graphs: with the scales given, layer l's
// feed-forward norm is their column l.
causal_lm::FamilyBlock family_block(const HParams & hp, ggml_tensor * scales);

// The shared prompt of t_prompt positions in each of n_batch streams
// (flash attention only): every position's embedding plus its audio row (the
// keep values all 1), each stream's argmax at its last index. An empty
// record (logged) for arguments that do not fit the cache.
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                           const causal_lm::KvCache & cache, ggml_tensor * scales,
                                                           int32_t t_prompt, int32_t n_batch, bool flash);

// One token of each stream plus its audio row ("step.audio_in" [H, n_batch])
// over the first max_n_kv rows of every stream.
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                  const causal_lm::KvCache & cache, ggml_tensor * scales,
                                                  int32_t max_n_kv, int32_t n_batch, bool flash);

}  // namespace transcribe::voxtral_realtime
