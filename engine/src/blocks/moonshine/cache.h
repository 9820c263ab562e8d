// The Moonshine session's key/value cache on a compute back end: the
// decoder's self-attention rows and the cross-attention keys and values of
// the encoder output, for one stream or several.
//
// Both halves are the decoder-only LM cache with one d-wide row per position
// (heads one after another, head_dim values each; keys rotated):
//   self  row p of layer L, stream s at d x (p + n_ctx x (s + B x L))
//   cross frame t of layer L, stream s at d x (t + n_cross x (s + B x L))
#pragma once

#include "base/internal.h"
#include "blocks/kv_cache.h"

#include <ggml-backend.h>

#include <cstdint>

namespace transcribe::moonshine {

struct MoonshineKvCache {
    // Releases both halves and clears the counters.
    void free();

    int32_t n_ctx() const { return self.n_ctx; }
    int32_t n_cross() const { return cross.n_ctx; }
    int32_t n_streams() const { return static_cast<int32_t>(self.n_streams); }
    bool empty() const { return self.k == nullptr; }
    // Positions written, both counters alike.
    void set_used(int32_t n) {
        n_past = n;
        self.n_keys = self.n_values = n;
    }

    causal_lm::KvCache self;   // "kv_self_k", "kv_self_v"
    causal_lm::KvCache cross;  // n_ctx = encoder frames per stream
    int32_t n_past = 0;
    bool cross_ready = false;  // the cross rows hold the current encoder output
};

// One stream of n_ctx self positions and n_cross frames, cleared to zero;
// type 0 (F32) or 1 (F16). False, with the error logged and the cache empty.
bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, int32_t type);
// The same for n_streams streams (kv_cache_init for one or fewer).
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_streams, int32_t type);

}  // namespace transcribe::moonshine
