#include "base/narrow_product.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace transcribe {
namespace {

constexpr int64_t kLanes = 16;
constexpr int kRows = 8;     // activation rows of one tile (8 x 3 accumulators and the
                             // weights stay in the 32 registers)
constexpr int kVectors = 3;  // output vectors of one tile

void product_portable(const NarrowMatrix & w, const float * x, int64_t m, float * y) {
    for (int64_t r = 0; r < m; ++r)
        for (int64_t c = 0; c < w.n; ++c) {
            float acc = 0.0f;
            for (int64_t d = 0; d < w.k; ++d) acc = std::fma(x[r * w.k + d], w.columns[d * w.stride + c], acc);
            y[r * w.n + c] = acc;
        }
}

// Rows [0, R) of x against outputs [c0, c0 + 16 V).
template <int R, int V>
[[gnu::target("avx512f")]] void tile_avx512(const NarrowMatrix & w, const float * x, int64_t c0, float * y) {
    __m512 acc[R][V];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        #pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
    const float * col = w.columns.data() + c0;
    for (int64_t d = 0; d < w.k; ++d, col += w.stride) {
        __m512 wv[V];
        #pragma GCC unroll 4
        for (int v = 0; v < V; ++v) wv[v] = _mm512_loadu_ps(col + v * kLanes);
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 xb = _mm512_set1_ps(x[r * w.k + d]);
            #pragma GCC unroll 4
            for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(xb, wv[v], acc[r][v]);
        }
    }
    #pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        const int64_t c = c0 + v * kLanes, left = std::clamp<int64_t>(w.n - c, 0, kLanes);
        const auto mask = static_cast<__mmask16>((1u << left) - 1u);
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(y + r * w.n + c, mask, acc[r][v]);
    }
}

template <int R>
void rows_avx512(const NarrowMatrix & w, const float * x, float * y) {
    const int64_t vectors = w.stride / kLanes;
    int64_t v = 0;
    for (; v + kVectors <= vectors; v += kVectors) tile_avx512<R, kVectors>(w, x, v * kLanes, y);
    for (; v < vectors; ++v) tile_avx512<R, 1>(w, x, v * kLanes, y);
}

void product_avx512(const NarrowMatrix & w, const float * x, int64_t m, float * y) {
    for (int64_t r0 = 0; r0 < m; r0 += kRows) {
        const float * xr = x + r0 * w.k;
        float * yr = y + r0 * w.n;
        switch (std::min<int64_t>(kRows, m - r0)) {
            case 8: rows_avx512<8>(w, xr, yr); break;
            case 7: rows_avx512<7>(w, xr, yr); break;
            case 6: rows_avx512<6>(w, xr, yr); break;
            case 5: rows_avx512<5>(w, xr, yr); break;
            case 4: rows_avx512<4>(w, xr, yr); break;
            case 3: rows_avx512<3>(w, xr, yr); break;
            case 2: rows_avx512<2>(w, xr, yr); break;
            default: rows_avx512<1>(w, xr, yr); break;
        }
    }
}

}  // namespace

NarrowMatrix NarrowMatrix::from_rows(const float * rows, int64_t n, int64_t k) {
    NarrowMatrix w;
    w.n = n;
    w.k = k;
    w.stride = (n + kLanes - 1) / kLanes * kLanes;
    w.columns.assign(static_cast<size_t>(k * w.stride), 0.0f);
    for (int64_t c = 0; c < n; ++c)
        for (int64_t d = 0; d < k; ++d) w.columns[static_cast<size_t>(d * w.stride + c)] = rows[c * k + d];
    return w;
}

void narrow_product(const NarrowMatrix & w, const float * x, int64_t m, float * y, NarrowKernel kernel) {
    if (m <= 0 || w.n <= 0) return;
    if (kernel == NarrowKernel::Avx512)
        product_avx512(w, x, m, y);
    else
        product_portable(w, x, m, y);
}

}  // namespace transcribe
