/*
 * Allocates and releases the two halves of the decoder cache as a pair, so that a failure in
 * either leaves both empty.
 */
#include "blocks/moonshine/cache.h"

#include "base/log.h"

namespace transcribe::moonshine {

void MoonshineKvCache::free() {
    self.free();
    cross.free();
    n_past = 0;
    cross_ready = false;
}

bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, int32_t type) {
    return kv_cache_init_batched(cache, backend, n_ctx, n_cross, d_model, n_layers, 1, type);
}

// The old cache is released before anything is checked, so even a refused type leaves it empty.
// The cross half takes n_cross as its own n_ctx, which makes its rows encoder frames.
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_streams, int32_t type) {
    cache.free();
    if (type != causal_lm::KV_F32 && type != causal_lm::KV_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    const int32_t streams = n_streams < 1 ? 1 : n_streams;
    if (!causal_lm::kv_init_batched(cache.self, backend, n_ctx, 1, d_model, n_layers, streams, type) ||
        !causal_lm::kv_init_batched(cache.cross, backend, n_cross, 1, d_model, n_layers, streams, type)) {
        // The self half may already be allocated when the cross half fails.
        cache.free();
        return false;
    }
    return true;
}

}  // namespace transcribe::moonshine
