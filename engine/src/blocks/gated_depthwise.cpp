/*
 * Computes the depthwise convolution, shift, gate and optional SiLU in one sweep per output step.
 * build checks the shapes and adds a custom node; at run time each ggml thread enters node, takes
 * its own range of time steps and calls compute with the widest kernel the CPU has. The two vector
 * kernels share compute_blocks, which rearranges the taps and walks the tiles, while the portable
 * one works straight from the rows. Threads share only read-only inputs and write disjoint rows of
 * the output, so they need no locking.
 */
#include "blocks/gated_depthwise.h"

#include "base/cpu.h"
#include "base/log.h"
#include "base/vector_exp.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace transcribe::gated_depthwise {
namespace {

using elementwise::Then;

constexpr int64_t kLanes = 16;
constexpr int64_t kSteps = 4;       // time steps of one pass over the taps
constexpr int64_t kTileSteps = 32;  // time steps of one tile

// The scalar form of the two store functions: z times sigmoid(gate), then for SiLU that result
// times its own sigmoid.
float finish(float z, float gate, Then then) {
    const float y = z * (1.0f / (1.0f + std::exp(-gate)));
    return then == Then::Silu ? y / (1.0f + std::exp(-y)) : y;
}

void compute_portable(const Rows & r, int64_t t0, int64_t t1) {
    const int64_t pad = (r.k - 1) / 2;
    for (int64_t c = 0; c < r.dim; ++c) {
        const float * w = r.w + c * r.k;
        const float shift = r.shift != nullptr ? r.shift[c] : 0.0f;
        for (int64_t t = t0; t < t1; ++t) {
            float z = 0.0f;
            // The bounds drop taps that would read before step 0 or past the last step, which
            // equals zero padding. With K = 9 (pad 4), step 0 uses taps 4 to 8 and the last step
            // taps 0 to 4, given a long enough input.
            for (int64_t j = std::max<int64_t>(0, pad - t); j < std::min(r.k, r.t + pad - t); ++j)
                z += w[j] * r.a[(t + j - pad) * r.a_stride + c];
            r.y[t * r.dim + c] = finish(z + shift, r.gate[t * r.gate_stride + c], r.then);
        }
    }
}

// Output step t of the channels from c on under m, z its sum with the shift.
[[gnu::target("avx512f")]] void store_avx512(const Rows & r, int64_t c, __mmask16 m, int64_t t, __m512 z) {
    // Lanes outside the mask load as zero without touching memory, so a partial last block does
    // not read beyond the row.
    __m512 y = _mm512_mul_ps(z, sigmoid_avx512(_mm512_maskz_loadu_ps(m, r.gate + t * r.gate_stride + c)));
    if (r.then == Then::Silu) y = _mm512_mul_ps(y, sigmoid_avx512(y));
    // The store must be masked: output rows are contiguous, so lanes past dim are the first
    // channels of the next step, which another thread may be writing.
    _mm512_mask_storeu_ps(r.y + t * r.dim + c, m, y);
}

// The taps' sum at step t of the block from c on, over taps [j0, j1).
[[gnu::target("avx512f")]] __m512 tap_sum(const Rows & r, const float * taps, int64_t c, __mmask16 m, int64_t t,
                                          int64_t j0, int64_t j1) {
    const int64_t pad = (r.k - 1) / 2;
    __m512 acc = _mm512_setzero_ps();
    // The taps load at full width because compute_blocks pads them to whole blocks; only the
    // activations need the mask.
    for (int64_t j = j0; j < j1; ++j)
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(taps + j * kLanes),
                              _mm512_maskz_loadu_ps(m, r.a + (t + j - pad) * r.a_stride + c), acc);
    return acc;
}

// Steps [t0, t1) of one block of up to sixteen channels from c on; taps [K][16].
[[gnu::target("avx512f")]] void block_avx512(const Rows & r, const float * taps, int64_t c, int64_t t0, int64_t t1) {
    const int64_t pad = (r.k - 1) / 2, lanes = std::min(kLanes, r.dim - c);
    // With dim = 20 the block at c = 16 has 4 lanes and mask 0xF. The shift is done in 32 bits, so
    // 16 lanes give 0xFFFF rather than overflowing.
    const auto m = static_cast<__mmask16>((1u << lanes) - 1u);
    const __m512 shift = r.shift != nullptr ? _mm512_maskz_loadu_ps(m, r.shift + c) : _mm512_setzero_ps();
    // Steps whose taps all fall inside [0, T) go kSteps at a time, each tap loaded once for them.
    const int64_t inner0 = std::clamp(pad, t0, t1), inner1 = std::clamp(r.t - pad, inner0, t1);
    // For K = 9, 100 steps and the tile [0, 32), inner0 is 4 and inner1 is 32: steps 0 to 3 go
    // singly, then seven passes of four. If the input is too short for any full window, inner1
    // collapses to inner0 and the single-step loops do everything.
    int64_t t = t0;
    // Here t is below pad, so pad - t is positive and needs no lower clamp. The upper bound still
    // does, since a short input can cut the same window at both ends.
    for (; t < inner0; ++t)
        store_avx512(r, c, m, t, _mm512_add_ps(tap_sum(r, taps, c, m, t, pad - t, std::min(r.k, r.t + pad - t)), shift));
    for (; t + kSteps <= inner1; t += kSteps) {
        __m512 acc[kSteps];
        for (__m512 & v : acc) v = _mm512_setzero_ps();
        // Row of tap 0 for step t. Tap j of step t + s is then s + j rows further on, so
        // neighbouring steps reuse the same rows.
        const float * a = r.a + (t - pad) * r.a_stride + c;
        for (int64_t j = 0; j < r.k; ++j) {
            const __m512 w = _mm512_loadu_ps(taps + j * kLanes);
            #pragma GCC unroll 4
            for (int64_t s = 0; s < kSteps; ++s)
                acc[s] = _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(m, a + (s + j) * r.a_stride), acc[s]);
        }
        for (int64_t s = 0; s < kSteps; ++s) store_avx512(r, c, m, t + s, _mm512_add_ps(acc[s], shift));
    }
    // Takes the inner steps left over from the last full pass as well as those whose window runs
    // past the end. Now t may exceed pad, hence the clamp to 0.
    for (; t < t1; ++t)
        store_avx512(r, c, m, t,
                     _mm512_add_ps(tap_sum(r, taps, c, m, t, std::max<int64_t>(0, pad - t), std::min(r.k, r.t + pad - t)),
                                   shift));
}

// The AVX2 kernel: the same passes eight channels at a time, eight steps a
// pass: each step's sum is a chain of FMAs, and eight chains keep both FMA
// units busy through their latency.
constexpr int64_t kYmmLanes = 8, kYmmSteps = 8;

// Masked load and store serve the same purpose as in store_avx512; AVX2 takes the mask as a vector
// instead of a bit field.
[[gnu::target("avx2,fma")]] void store_avx2(const Rows & r, int64_t c, __m256i m, int64_t t, __m256 z) {
    __m256 y = _mm256_mul_ps(z, sigmoid_avx2(_mm256_maskload_ps(r.gate + t * r.gate_stride + c, m)));
    if (r.then == Then::Silu) y = _mm256_mul_ps(y, sigmoid_avx2(y));
    _mm256_maskstore_ps(r.y + t * r.dim + c, m, y);
}

[[gnu::target("avx2,fma")]] __m256 tap_sum_avx2(const Rows & r, const float * taps, int64_t c, __m256i m, int64_t t,
                                                int64_t j0, int64_t j1) {
    const int64_t pad = (r.k - 1) / 2;
    __m256 acc = _mm256_setzero_ps();
    for (int64_t j = j0; j < j1; ++j)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(taps + j * kYmmLanes),
                              _mm256_maskload_ps(r.a + (t + j - pad) * r.a_stride + c, m), acc);
    return acc;
}

[[gnu::target("avx2,fma")]] void block_avx2(const Rows & r, const float * taps, int64_t c, int64_t t0, int64_t t1) {
    const int64_t pad = (r.k - 1) / 2;
    // Passes all the channels that remain, which can be more than eight: for dim = 20 the calls
    // receive 20, 12 and 4.
    const __m256i m = lanes_avx2(r.dim - c);
    const __m256 shift = r.shift != nullptr ? _mm256_maskload_ps(r.shift + c, m) : _mm256_setzero_ps();
    const int64_t inner0 = std::clamp(pad, t0, t1), inner1 = std::clamp(r.t - pad, inner0, t1);
    int64_t t = t0;
    for (; t < inner0; ++t)
        store_avx2(r, c, m, t, _mm256_add_ps(tap_sum_avx2(r, taps, c, m, t, pad - t, std::min(r.k, r.t + pad - t)), shift));
    for (; t + kYmmSteps <= inner1; t += kYmmSteps) {
        __m256 acc[kYmmSteps];
        for (__m256 & v : acc) v = _mm256_setzero_ps();
        const float * a = r.a + (t - pad) * r.a_stride + c;
        for (int64_t j = 0; j < r.k; ++j) {
            const __m256 w = _mm256_loadu_ps(taps + j * kYmmLanes);
            #pragma GCC unroll 8
            for (int64_t s = 0; s < kYmmSteps; ++s)
                acc[s] = _mm256_fmadd_ps(w, _mm256_maskload_ps(a + (s + j) * r.a_stride, m), acc[s]);
        }
        for (int64_t s = 0; s < kYmmSteps; ++s) store_avx2(r, c, m, t + s, _mm256_add_ps(acc[s], shift));
    }
    for (; t < t1; ++t)
        store_avx2(r, c, m, t,
                   _mm256_add_ps(tap_sum_avx2(r, taps, c, m, t, std::max<int64_t>(0, pad - t), std::min(r.k, r.t + pad - t)),
                                 shift));
}

using Block = void (*)(const Rows &, const float *, int64_t, int64_t, int64_t);

// Time in tiles, all channels of a tile before the next, so the rows a tile
// reads stay in cache (the rows are far apart: whole pages at these widths).
// The taps go [K][lanes] per block of channels.
void compute_blocks(const Rows & r, int64_t t0, int64_t t1, int64_t lanes, Block block) {
    // Rounded up, so 20 channels in lanes of 16 make 2 blocks.
    const int64_t blocks = (r.dim + lanes - 1) / lanes;
    // Kept per thread so that later calls can reuse the allocation. assign still clears it each
    // time, which leaves zeros in the unused lanes of the last block.
    thread_local std::vector<float> taps;
    taps.assign(static_cast<size_t>(blocks * r.k * lanes), 0.0f);
    // Transposes the taps so that one load yields tap j for a whole block. With K = 9 and 16
    // lanes, tap 2 of channel 17 lands at (1 x 9 + 2) x 16 + 1 = 177.
    for (int64_t c = 0; c < r.dim; ++c)
        for (int64_t j = 0; j < r.k; ++j)
            taps[static_cast<size_t>(((c / lanes) * r.k + j) * lanes + c % lanes)] = r.w[c * r.k + j];
    // Tiles count from t0, not from a multiple of 32, and the last one may be shorter.
    for (int64_t tile = t0; tile < t1; tile += kTileSteps)
        for (int64_t b = 0; b < blocks; ++b)
            block(r, taps.data() + b * r.k * lanes, b * lanes, tile, std::min(t1, tile + kTileSteps));
}

// src: a, the F32 kernel, the gate, the bias, the shift.
void node(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * a = dst->src[0], * w = dst->src[1], * gate = dst->src[2];
    const ggml_tensor * bias = dst->src[3], * shift = dst->src[4];
    // The integer division leaves no gap or overlap: 10 steps over 4 threads split at 0, 2, 5, 7
    // and 10. With more threads than steps some ranges are empty.
    const int64_t dim = a->ne[0], t = a->ne[1], t0 = t * ith / nth, t1 = t * (ith + 1) / nth;
    if (t0 >= t1) return;
    // Rows takes a single shift, so bias and shift are added first. The vector must live until
    // compute returns, because r points into it.
    std::vector<float> sum(static_cast<size_t>(dim));
    for (int64_t c = 0; c < dim; ++c)
        sum[static_cast<size_t>(c)] = static_cast<const float *>(bias->data)[c] + static_cast<const float *>(shift->data)[c];
    // Byte strides become float counts, which lets a and gate be rows of wider tensors.
    Rows r{static_cast<const float *>(a->data), static_cast<const float *>(w->data), sum.data(),
           static_cast<const float *>(gate->data), dim, a->ne[1], w->ne[0],
           static_cast<int64_t>(a->nb[1] / sizeof(float)), static_cast<int64_t>(gate->nb[1] / sizeof(float)), static_cast<Then>(reinterpret_cast<uintptr_t>(userdata)),
           static_cast<float *>(dst->data)};
    compute(r, t0, t1, avx512f_supported() ? Kernel::Avx512 : avx2_supported() ? Kernel::Avx2 : Kernel::Portable);
}

}  // namespace

// Does not check the CPU: a caller naming a vector kernel must know that its instructions are
// supported. The range must satisfy 0 <= t0 <= t1 <= r.t.
void compute(const Rows & r, int64_t t0, int64_t t1, Kernel kernel) {
    switch (kernel) {
        case Kernel::Avx512: return compute_blocks(r, t0, t1, kLanes, block_avx512);
        case Kernel::Avx2: return compute_blocks(r, t0, t1, kYmmLanes, block_avx2);
        case Kernel::Portable: return compute_portable(r, t0, t1);
    }
}

ggml_tensor * build(ggml_context * ctx, ggml_tensor * a, ggml_tensor * kernel, ggml_tensor * bias,
                    ggml_tensor * shift, ggml_tensor * gate, elementwise::Then then) {
    const int64_t dim = a->ne[0], k = kernel->ne[0];
    const auto vector_of = [dim](const ggml_tensor * v) {
        return v != nullptr && v->type == GGML_TYPE_F32 && ggml_nelements(v) == dim && ggml_is_contiguous(v);
    };
    // K must be odd for the padding to be equal on both sides. Channels of a and gate must be
    // adjacent floats, since the kernels step through them by pointer; only the row stride is
    // free.
    const bool fits = a->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) && ggml_n_dims(a) <= 2 &&
                      (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && k % 2 == 1 &&
                      kernel->ne[1] == 1 && kernel->ne[2] == dim && vector_of(bias) && vector_of(shift) &&
                      gate->type == GGML_TYPE_F32 && gate->ne[0] == dim && gate->ne[1] == a->ne[1] &&
                      gate->nb[0] == sizeof(float) && ggml_n_dims(gate) <= 2;
    if (!fits) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gated_depthwise: kernel [%lld, %lld, %lld] does not fit activations [%lld, %lld]",
                static_cast<long long>(k), static_cast<long long>(kernel->ne[1]),
                static_cast<long long>(kernel->ne[2]), static_cast<long long>(dim),
                static_cast<long long>(a->ne[1]));
        return nullptr;
    }
    // node reads the taps as floats, so an F16 kernel gets a cast node ahead of it in the graph.
    if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    // This order fixes the src indices that node reads. The activation travels as the value of the
    // userdata pointer, so there is nothing to keep alive.
    ggml_tensor * args[] = {a, kernel, gate, bias, shift};
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, dim, a->ne[1], 1, 1, args, 5, node, GGML_N_TASKS_MAX,
                                        reinterpret_cast<void *>(static_cast<uintptr_t>(then))),
                         "gated_depthwise");
}

}  // namespace transcribe::gated_depthwise
