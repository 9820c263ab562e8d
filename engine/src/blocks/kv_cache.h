// The key/value cache of a decoder-only text decoder on a compute back end,
// and the host-side rules around it: the capacity to allocate, the causal
// mask of a prefill chunk and the prefill chunk length.
//
// One flat tensor each for keys and values, laid out
// [layer][stream][position][kv head][head dim]: H = kv heads x head dim values
// per position, positions H apart, streams n_ctx x H apart, layers
// n_streams x n_ctx x H apart. A cache belongs to one model or session and is
// used by one thread at a time.
#pragma once

#include "base/backend.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <cstdint>

namespace transcribe::causal_lm {

struct KvCache {
    KvCache() = default;
    KvCache(const KvCache &) = delete;
    KvCache & operator=(const KvCache &) = delete;

    // Releases the buffer and the context and clears tensors and counters.
    void free();

    ggml_tensor * k = nullptr;  // "kv_self_k" ("kv_self_k_batched"), F32 or F16
    ggml_tensor * v = nullptr;  // "kv_self_v" ("kv_self_v_batched")
    ggml_context_ptr ctx;
    SafeBufferPtr buffer;  // after ctx, so it goes first
    int32_t n_ctx = 0;  // positions per stream
    // Filled positions, advanced by the families (which keep them equal);
    // kv_grow copies as many positions as n_keys says.
    int32_t n_keys = 0;
    int32_t n_values = 0;
    uint32_t n_streams = 0;
};

enum KvType : int32_t {
    KV_F32 = 0,
    KV_F16 = 1,
};

// One stream of n_ctx positions for `layers` layers, cleared to zero; only
// n_kv_heads x head_dim matters. False, with the error logged and the cache
// left unallocated, for another type, a size that is not positive or an
// allocation that fails.
bool kv_init(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t layers, int32_t type);
// The same for n_streams streams (kv_init for one or fewer).
bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                     int32_t layers, int32_t n_streams, int32_t type);
// A single-stream cache moved to a larger capacity, its filled positions
// copied and its counters kept. False, with the cache unchanged, for a
// smaller or equal capacity, a batched or empty cache, or a failed allocation.
bool kv_grow(KvCache & cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t layers);

// The capacity to allocate for `needed` positions: 1024, 2048 or 4096, else
// a multiple of 4096; never above limit, 0 when limit <= 0.
int32_t pick_kv_cache_context(int32_t needed, int32_t limit);

// Rows of n_kv F16 values for a chunk of t_chunk tokens after n_past cached
// ones: row i sees columns 0 .. n_past + i (0), the rest is -inf. False, with
// the error logged, when the chunk does not fit in n_kv or mask is NULL.
bool fill_prefill_chunk_mask(ggml_fp16_t * mask, int32_t n_kv, int32_t t_chunk, int32_t n_past);

// Tokens per prefill graph: TRANSCRIBE_PREFILL_CHUNK within 1..32768, else
// 2048 (with a warning when it was set to something else).
int32_t prefill_chunk_size();

}  // namespace transcribe::causal_lm
