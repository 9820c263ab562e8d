/*
 * Manages the key and value storage of a causal decoder and sizes its prefill. init_cache
 * allocates both tensors as flat arrays in one zeroed buffer; kv_init and kv_init_batched differ
 * in stream count and names. kv_grow fills a larger cache layer by layer and swaps it in at the
 * end, so a failed allocation leaves the old one in place. The remaining functions choose a
 * capacity and a chunk size and fill the causal mask of one chunk.
 */
#include "blocks/kv_cache.h"

#include "base/backend.h"
#include "base/env.h"
#include "base/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace transcribe::causal_lm {

namespace {

constexpr int32_t kDefaultPrefillChunk = 2048;
constexpr int32_t kMaxPrefillChunk = 32768;

struct CacheNames {
    const char * function;
    const char * k;
    const char * v;
};

// The old contents go first, so a failure leaves an empty cache. The fields are set only after the
// buffer exists, and n_keys and n_values remain at the 0 that free gave them.
bool init_cache(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                int32_t layers, int32_t n_streams, int32_t type, const CacheNames & names) {
    cache.free();
    if (type != KV_F32 && type != KV_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d", names.function, type);
        return false;
    }
    if (backend == nullptr || n_ctx < 1 || n_kv_heads < 1 || head_dim < 1 || layers < 1 || n_streams < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: bad geometry (n_ctx=%d kv_heads=%d head_dim=%d layers=%d streams=%d)",
                names.function, n_ctx, n_kv_heads, head_dim, layers, n_streams);
        return false;
    }
    ggml_context_ptr ctx(ggml_init({2 * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", names.function);
        return false;
    }
    // The first cast widens the whole product: 4096 positions x 8 heads x 128 x 24 layers is
    // 100663296 values, and longer contexts or more streams can pass the int32 range.
    const int64_t elements = int64_t(n_ctx) * n_kv_heads * head_dim * layers * n_streams;
    const ggml_type element = type == KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor * k = ggml_new_tensor_1d(ctx.get(), element, elements);
    ggml_tensor * v = ggml_new_tensor_1d(ctx.get(), element, elements);
    ggml_set_name(k, names.k);
    ggml_set_name(v, names.v);
    SafeBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", names.function);
        return false;
    }
    ggml_backend_buffer_clear(buffer.get(), 0);
    cache.k = k;
    cache.v = v;
    cache.ctx = std::move(ctx);
    cache.buffer = std::move(buffer);
    cache.n_ctx = n_ctx;
    cache.n_streams = static_cast<uint32_t>(n_streams);
    return true;
}

// A field added to KvCache needs a line here, or kv_grow leaves it behind in the discarded cache.
void swap_caches(KvCache & a, KvCache & b) noexcept {
    std::swap(a.k, b.k);
    std::swap(a.v, b.v);
    std::swap(a.ctx, b.ctx);
    std::swap(a.buffer, b.buffer);
    std::swap(a.n_ctx, b.n_ctx);
    std::swap(a.n_keys, b.n_keys);
    std::swap(a.n_values, b.n_values);
    std::swap(a.n_streams, b.n_streams);
}

}  // namespace

void KvCache::free() {
    buffer.reset();
    ctx.reset();
    k = v = nullptr;
    n_ctx = n_keys = n_values = 0;
    n_streams = 0;
}

bool kv_init(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t layers, int32_t type) {
    return init_cache(cache, backend, n_ctx, n_kv_heads, head_dim, layers, 1, type,
                      {"causal_lm kv_init", "kv_self_k", "kv_self_v"});
}

bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                     int32_t layers, int32_t n_streams, int32_t type) {
    // Zero or negative counts also become a single stream rather than an error.
    if (n_streams <= 1) return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, layers, type);
    return init_cache(cache, backend, n_ctx, n_kv_heads, head_dim, layers, n_streams, type,
                      {"causal_lm kv_init_batched", "kv_self_k_batched", "kv_self_v_batched"});
}

bool kv_grow(KvCache & cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t layers) {
    // Also false, without a log, when the capacity already suffices. Several streams are refused
    // because the offsets below count one.
    if (cache.k == nullptr || cache.n_streams != 1 || cache.n_ctx >= new_n_ctx) return false;
    const int64_t per_position = int64_t(n_kv_heads) * head_dim;
    // The byte offsets below follow from these arguments, so their product must match what the
    // cache holds.
    if (layers < 1 || per_position < 1 || ggml_nelements(cache.k) != per_position * cache.n_ctx * layers) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm kv_grow: the cache does not hold %d layers of %lld values a position",
                layers, static_cast<long long>(per_position));
        return false;
    }
    KvCache grown;
    const int32_t type = cache.k->type == GGML_TYPE_F16 ? KV_F16 : KV_F32;
    if (!kv_init(grown, backend, new_n_ctx, n_kv_heads, head_dim, layers, type)) return false;

    const size_t element = ggml_element_size(cache.k);
    const auto kept = static_cast<size_t>(std::clamp(cache.n_keys, 0, cache.n_ctx));
    const size_t bytes = kept * static_cast<size_t>(per_position) * element;
    std::vector<uint8_t> host(bytes);
    for (int32_t layer = 0; layer < layers && bytes > 0; ++layer) {
        // Layers lie one after another, each n_ctx positions long, so growing moves every layer
        // but the first: from 1024 to 2048 positions, layer 1 starts at twice its old offset.
        const size_t from = static_cast<size_t>(layer) * cache.n_ctx * per_position * element;
        const size_t to = static_cast<size_t>(layer) * new_n_ctx * per_position * element;
        for (auto [src, dst] : {std::pair{cache.k, grown.k}, std::pair{cache.v, grown.v}}) {
            ggml_backend_tensor_get(src, host.data(), from, bytes);
            ggml_backend_tensor_set(dst, host.data(), to, bytes);
        }
    }
    grown.n_keys = cache.n_keys;
    grown.n_values = cache.n_values;
    // cache.k and cache.v now point to new tensors; a graph built over the old ones must be
    // rebuilt.
    swap_caches(cache, grown);
    return true;  // the old buffer goes with `grown`
}

// A need of 1500 gives 2048, 3000 gives 4096 and 5000 gives 9095 / 4096 * 4096 = 8192. limit is
// applied last, so the result can be smaller than needed and the caller has to compare.
int32_t pick_kv_cache_context(int32_t needed, int32_t limit) {
    if (limit <= 0) return 0;
    int64_t capacity = 4096;
    if (needed > 4096)
        capacity = (int64_t(needed) + 4095) / 4096 * 4096;
    else if (needed <= 1024)
        capacity = 1024;
    else if (needed <= 2048)
        capacity = 2048;
    return static_cast<int32_t>(std::min<int64_t>(capacity, limit));
}

bool fill_prefill_chunk_mask(ggml_fp16_t * mask, int32_t n_kv, int32_t t_chunk, int32_t n_past) {
    if (mask == nullptr || n_kv <= 0 || t_chunk <= 0 || n_past < 0 || int64_t(n_kv) < int64_t(t_chunk) + n_past) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", n_kv,
                t_chunk, n_past);
        return false;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    // Row i sees the past and the chunk up to itself: with n_past = 2 and n_kv = 8, row 0 opens 3
    // cells and row 2 opens 5. The geometry check keeps the last row's end within n_kv.
    for (int32_t i = 0; i < t_chunk; ++i) {
        ggml_fp16_t * row = mask + static_cast<size_t>(i) * n_kv;
        std::fill(row, row + n_past + i + 1, open);
        std::fill(row + n_past + i + 1, row + n_kv, hidden);
    }
    return true;
}

int32_t prefill_chunk_size() {
    const char * value = env::str("TRANSCRIBE_PREFILL_CHUNK");
    if (value == nullptr) return kDefaultPrefillChunk;
    int64_t chunk = 0;
    const char * end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, chunk, 10);
    // The whole string has to parse: "512k" stops early and is refused. 40000 falls back to 2048
    // rather than being cut to 32768.
    if (error == std::errc() && stop == end && chunk >= 1 && chunk <= kMaxPrefillChunk)
        return static_cast<int32_t>(chunk);
    log_msg(TRANSCRIBE_LOG_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, kMaxPrefillChunk,
            kDefaultPrefillChunk);
    return kDefaultPrefillChunk;
}

}  // namespace transcribe::causal_lm
