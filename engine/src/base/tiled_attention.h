// Scaled dot-product attention in F32 for the CPU back end, faster than
// ggml's flash kernel, which takes one query row at a time. Each head's keys
// and values are first repacked (one graph node) into blocks of 64 keys, the
// keys key-fastest; then blocks of queries meet each block in register tiles of FMA
// products, and a running maximum keeps the softmax in one pass (a second
// node). Heads and query blocks are spread over the node's threads; a
// query's result does not depend on the split.
//
//     if (avx2_supported())
//         o = tiled_attention(ctx, q, k, v, mask, 1.0f / std::sqrt(dk));   // [dv, heads, Tq, B]
//
// The kernels are AVX-512 and AVX2, the widest this CPU has; the portable
// one does the same arithmetic for tests.
// They are custom operations, so they run on the CPU back end only.
#pragma once

#include "base/cpu.h"

#include <ggml.h>

#include <cstdint>

namespace transcribe {

enum class AttentionKernel { Portable, Avx2, Avx512 };

// One head on the host and one thread: out [tq rows of dv] = softmax(scale q
// k^T + mask) v for q [tq rows of dk], k [tk rows of dk], v [tk rows of dv],
// all rows contiguous, and the additive mask [tk] over keys where not null.
// A query that every key's mask refuses (-inf) gets zeros.
void tiled_attention(const float * q, const float * k, const float * v, const float * mask, int64_t tq, int64_t tk,
                     int64_t dk, int64_t dv, float scale, float * out, AttentionKernel kernel);

// The same as graph nodes for F32 views q [dk, heads, Tq, B], k [dk, heads,
// Tk, B], v [dv, heads, Tk, B] (any strides, elements of a row adjacent) and
// a contiguous F32 mask [Tk, 1, 1, 1 or B] or null: [dv, heads, Tq, B]. The
// nodes are named "tiled_attention.pack" and "tiled_attention", for profiles.
ggml_tensor * tiled_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale);

}  // namespace transcribe
