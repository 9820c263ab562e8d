// The device-side state of a Whisper session: the persistent encoder output
// and the self- and cross-attention K/V cache, for one stream or several.
//
// Cache layouts, in elements (D values per row; V is laid out like K):
//   one stream:  self  layer l at l*n_ctx*D, row p at +p*D
//                cross layer l at l*cross_cap*D, frame t at +t*D
//   B streams:   self  layer l at l*B*n_ctx*D, stream b at +b*n_ctx*D, row p at +p*D
//                cross layer l at l*B*n_cross*D, stream b at +b*n_cross*D, frame t at +t*D
#pragma once

#include "base/backend.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace transcribe::whisper {

struct WhisperEncOut {
    void free();

    ggml_tensor * tensor = nullptr;  // F32 [d_model, n_frames], "enc_out"
    ggml_context_ptr ctx;
    SafeBufferPtr buffer;  // declared last: freed before the context
    int32_t d_model = 0;
    int32_t n_frames = 0;
};

struct WhisperKvCache {
    // Releases everything; n_ctx is kept.
    void free();

    ggml_tensor * k_self = nullptr, * v_self = nullptr;
    ggml_tensor * k_cross = nullptr, * v_cross = nullptr;
    ggml_context_ptr ctx;
    SafeBufferPtr buffer;  // declared last: freed before the context
    int32_t n_ctx = 0;
    int32_t n_batch = 1;
    int32_t n_used = 0;
    int32_t n_cross = 0;
    int32_t cross_cap = 0;  // rows per layer of the cross cache
    bool cross_ready = false;
};

// False (logged) when the context or the buffer cannot be made.
bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int d_model, int n_frames);

// One stream; the cross cache is rounded up to a multiple of 256 rows. F16 or
// F32 only. Frees what the cache held first.
bool kv_cache_init(WhisperKvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type);
// n_batch streams (at most 1: kv_cache_init), cross rows not rounded.
bool kv_cache_init_batched(WhisperKvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, ggml_type type);

}  // namespace transcribe::whisper
