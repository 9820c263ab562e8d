/*
 * Allocates and releases the device memory that outlives a single Whisper graph: the encoder
 * output and the attention K/V rows. Each init drops the old contents first, makes a ggml context
 * for tensor headers, then backs its tensors with one backend buffer. Both cache variants go
 * through allocate() and differ in layout, tensor names and cross rounding. Nothing here marks
 * rows as filled: n_used and cross_ready are only reset.
 */
#include "arch/whisper/cache.h"

#include "base/backend.h"
#include "base/log.h"

namespace transcribe::whisper {
namespace {

constexpr int kCrossRound = 256;

struct CacheLayout {
    const char * label;       // "whisper kv_cache" or "whisper kv_cache(batched)"
    const char * names[4];    // k_self, v_self, k_cross, v_cross
    int64_t self_elements;
    int64_t cross_elements;
};

bool allocate(WhisperKvCache & cache, ggml_backend_t backend, ggml_type type, const CacheLayout & layout) {
    // The final true is no_alloc: the context holds just four tensor headers, and the data lives
    // in the backend buffer made below.
    cache.ctx.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!cache.ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", layout.label);
        return false;
    }
    ggml_tensor ** slots[] = {&cache.k_self, &cache.v_self, &cache.k_cross, &cache.v_cross};
    // Slots and names share one order, self pair before cross pair, so i < 2 picks the self size.
    for (int i = 0; i < 4; ++i) {
        *slots[i] = ggml_new_tensor_1d(cache.ctx.get(), type, i < 2 ? layout.self_elements : layout.cross_elements);
        ggml_set_name(*slots[i], layout.names[i]);
    }
    cache.buffer.reset(ggml_backend_alloc_ctx_tensors(cache.ctx.get(), backend));
    if (!cache.buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", layout.label);
        cache.free();
        return false;
    }
    // Rows that no graph has written yet then read as zeros instead of leftover memory.
    ggml_backend_buffer_clear(cache.buffer.get(), 0);
    return true;
}

bool type_ok(ggml_type type) { return type == GGML_TYPE_F16 || type == GGML_TYPE_F32; }

}  // namespace

void WhisperEncOut::free() {
    buffer.reset();
    ctx.reset();
    tensor = nullptr;
    d_model = n_frames = 0;
}

// The tensor pointers refer to headers inside ctx, so they must be cleared along with it.
void WhisperKvCache::free() {
    buffer.reset();
    ctx.reset();
    k_self = v_self = k_cross = v_cross = nullptr;
    n_batch = 1;
    n_used = n_cross = cross_cap = 0;
    cross_ready = false;
}

bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int d_model, int n_frames) {
    out.free();
    out.ctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() + 256, nullptr, true}));
    if (!out.ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx.get(), GGML_TYPE_F32, d_model, n_frames);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
    if (!out.buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    out.d_model = d_model;
    out.n_frames = n_frames;
    return true;
}

bool kv_cache_init(WhisperKvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type) {
    cache.free();
    if (!type_ok(type)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", static_cast<int>(type));
        return false;
    }
    // Rounds up in integers: 1500 frames give (1500 + 255) / 256 = 6, so 1536 rows; 1536 stays
    // 1536.
    const int cap = (n_cross + kCrossRound - 1) / kCrossRound * kCrossRound;
    // Widened to 64 bits before multiplying, so a large cache does not overflow int.
    const int64_t per_layer = static_cast<int64_t>(n_layers) * d_model;
    const CacheLayout layout = {"whisper kv_cache",
                                {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"},
                                per_layer * n_ctx,
                                per_layer * cap};
    if (!allocate(cache, backend, type, layout)) return false;
    // Recorded only after allocation succeeds; on failure cross_cap and n_cross stay 0.
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.cross_cap = cap;
    return true;
}

bool kv_cache_init_batched(WhisperKvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, ggml_type type) {
    if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type);
    cache.free();
    if (!type_ok(type)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    const int64_t per_layer = static_cast<int64_t>(n_layers) * d_model * n_batch;
    const CacheLayout layout = {"whisper kv_cache(batched)",
                                {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"},
                                per_layer * n_ctx,
                                per_layer * n_cross};
    if (!allocate(cache, backend, type, layout)) return false;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    // The unrounded capacity matches the batched graphs, which space layers by t_enc rows rather
    // than by a padded count.
    cache.cross_cap = n_cross;
    cache.n_batch = n_batch;
    return true;
}

}  // namespace transcribe::whisper
