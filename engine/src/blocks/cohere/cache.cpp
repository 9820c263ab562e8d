/*
 * Allocates and releases the decoder's key and value caches. Both init functions check the element
 * type and then go through allocate, which drops the old cache, creates four flat tensors in one
 * buffer and clears them. The tensors have no layer or stream dimension; the graphs find their
 * regions from n_ctx, t_enc and n_batch, so these fields must match the sizes used here.
 */
#include "blocks/cohere/cache.h"

#include "base/backend.h"
#include "base/log.h"

namespace transcribe::cohere {
namespace {

// The four tensors of n_batch streams, cleared; a batched cache fails silently.
bool allocate(CohereKvCache & c, ggml_backend_t backend, int n_ctx, int t_enc, int64_t H, int64_t L, int64_t n_batch,
              ggml_type type, const char * family) {
    // Releasing first means that the old and the new buffer are not held at the same time.
    c.free();
    const bool quiet = n_batch > 1;
    // The context has room for the four tensor headers only; with no_alloc set, the data goes into
    // the backend buffer below.
    c.ctx.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!c.ctx) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", family);
        return false;
    }
    // L and H are 64-bit, so the whole product is. 8 layers of width 1024 with 1024 positions and
    // one stream make 8388608 elements per self tensor.
    const int64_t self_n = L * H * n_batch * n_ctx, cross_n = L * H * n_batch * t_enc;
    const struct {
        // A reference, so the loop below assigns the cache's own fields.
        ggml_tensor *& slot;
        int64_t n;
        const char * name;
    } tensors[] = {{c.self_k, self_n, "kv_self_k"},
                   {c.self_v, self_n, "kv_self_v"},
                   {c.cross_k, cross_n, "kv_cross_k"},
                   {c.cross_v, cross_n, "kv_cross_v"}};
    for (const auto & t : tensors) {
        t.slot = ggml_new_tensor_1d(c.ctx.get(), type, t.n);
        ggml_set_name(t.slot, t.name);
    }
    c.buffer.reset(ggml_backend_alloc_ctx_tensors(c.ctx.get(), backend));
    if (!c.buffer) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", family);
        // Also resets the tensor pointers, which would otherwise point into a context without
        // data.
        c.free();
        return false;
    }
    ggml_backend_buffer_clear(c.buffer.get(), 0);
    c.n_ctx = n_ctx;
    c.t_enc = t_enc;
    c.set_n_past(0);
    c.cross_ready = false;
    return true;
}

bool type_supported(ggml_type type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16; }

}  // namespace

// The buffer goes before the context that describes its tensors. n_batch falls back to 1, so a
// batched cache has to set it after allocation.
void CohereKvCache::free() {
    buffer.reset();
    ctx.reset();
    self_k = self_v = cross_k = cross_v = nullptr;
    set_n_past(0);
    cross_ready = false;
    n_batch = 1;
}

bool kv_cache_init(CohereKvCache & cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int L, ggml_type type,
                   const char * family) {
    if (!type_supported(type)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family,
                static_cast<int>(type));
        return false;
    }
    if (!allocate(cache, backend, n_ctx, t_enc, H, L, 1, type, family)) return false;
    const size_t bytes = ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) + ggml_nbytes(cache.cross_k) +
                         ggml_nbytes(cache.cross_v);
    log_msg(TRANSCRIBE_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", family,
            static_cast<double>(bytes) / (1024.0 * 1024.0), ggml_type_name(type), n_ctx, L, t_enc, L);
    return true;
}

bool kv_cache_init_batched(CohereKvCache & cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int L,
                           int n_batch, ggml_type type, const char * family) {
    if (n_batch <= 1) {
        if (!kv_cache_init(cache, backend, n_ctx, t_enc, H, L, type, family)) return false;
        cache.n_batch = 1;
        return true;
    }
    if (!type_supported(type)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
        return false;
    }
    if (!allocate(cache, backend, n_ctx, t_enc, H, L, n_batch, type, family)) return false;
    // Must follow allocate, whose call to free() put it back to 1.
    cache.n_batch = n_batch;
    return true;
}

}  // namespace transcribe::cohere
