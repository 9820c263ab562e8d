// The decoder's attention caches of a Cohere session, in one back-end
// buffer: self-attention keys and values per position and cross-attention
// keys and values per encoder frame. Batched runs lay several streams out
// stream by stream inside each layer.
//
// Layouts, in elements (H values per row; values are laid out like keys):
//   self  layer l, stream b, position p at ((l * n_batch + b) * n_ctx + p) * H
//   cross layer l, stream b, frame t    at ((l * n_batch + b) * t_enc + t) * H
#pragma once

#include "base/backend.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace transcribe::cohere {

struct CohereKvCache {
    // Releases the buffer and the context; n_ctx and t_enc keep their values.
    void free();
    void set_n_past(int32_t n) { n_past = n_past_mirror = n; }

    ggml_tensor * self_k = nullptr, * self_v = nullptr;    // "kv_self_k", "kv_self_v"
    ggml_tensor * cross_k = nullptr, * cross_v = nullptr;  // "kv_cross_k", "kv_cross_v"
    ggml_context_ptr ctx;
    SafeBufferPtr buffer;  // declared last: freed before the context
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_past_mirror = 0;  // kept equal to n_past
    int32_t t_enc = 0;
    int32_t n_batch = 1;
    bool cross_ready = false;
};

// F16 or F32 only; false with the reason logged (under the family's name)
// otherwise or when memory runs out.
bool kv_cache_init(CohereKvCache & cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int L, ggml_type type,
                   const char * family = "cohere");
// n_batch streams (kv_cache_init for one or fewer); only a bad type is logged.
bool kv_cache_init_batched(CohereKvCache & cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int L,
                           int n_batch, ggml_type type, const char * family = "cohere");

}  // namespace transcribe::cohere
