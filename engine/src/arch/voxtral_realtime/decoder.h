// The single-stream decoder graphs of Voxtral Realtime over the session's
// KV cache: the prompt prefill, the one-token step and the verify step of
// speculative decoding (several tokens at consecutive positions). The
// input of every position is its token's embedding plus its audio token;
// with the time-conditioning scales given, layer l's feed-forward norm is
// column l of them. The callers upload the inputs (masks F16: 0 visible,
// -inf hidden, one row of keys per query) and compute.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/kv_cache.h"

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

}  // namespace transcribe::voxtral_realtime
