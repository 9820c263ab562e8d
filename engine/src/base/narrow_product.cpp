#include "base/narrow_product.h"

#include "base/vector_exp.h"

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

using TileFn = void (*)(const NarrowMatrix &, const float *, int64_t, float *);

// The tiles of one row count: kVectors output vectors at a time, and one.
struct Tiles {
    TileFn wide, one;
};

// The AVX2 tile: 4 rows x 3 vectors of 8 outputs and the weights fill the
// 16 registers. The same sums in the same order, so the same bits.
constexpr int kYmmRows = 4;
constexpr int64_t kYmmLanes = 8;

template <int R, int V>
// Its loops unrolled whole: left as loops, g++ keeps the sums in memory and
// every step waits on a store.
[[gnu::target("avx2,fma")]] void tile_avx2(const NarrowMatrix & w, const float * x, int64_t c0, float * y) {
    __m256 acc[R][V];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        #pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
    const float * col = w.columns.data() + c0;
    for (int64_t d = 0; d < w.k; ++d, col += w.stride) {
        __m256 wv[V];
        #pragma GCC unroll 4
        for (int v = 0; v < V; ++v) wv[v] = _mm256_loadu_ps(col + v * kYmmLanes);
        #pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256 xb = _mm256_broadcast_ss(x + r * w.k + d);
            #pragma GCC unroll 4
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(xb, wv[v], acc[r][v]);
        }
    }
    #pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        const int64_t c = c0 + v * kYmmLanes;
        const __m256i mask = lanes_avx2(std::max<int64_t>(w.n - c, 0));
        #pragma GCC unroll 4
        for (int r = 0; r < R; ++r) _mm256_maskstore_ps(y + r * w.n + c, mask, acc[r][v]);
    }
}

// Outputs a strip of kVectors vectors at a time (the rest one vector a
// strip), each strip through every tile of up to `most` rows before the
// next: a strip's weights stay in cache while all rows pass, so the matrix
// streams in once a call, not once a tile. tiles[i] takes i + 1 rows.
void product_tiles(const NarrowMatrix & w, const float * x, int64_t m, float * y, const Tiles * tiles, int most,
                   int64_t width) {
    const int64_t vectors = w.stride / width;
    for (int64_t v = 0; v < vectors;) {
        const bool wide = v + kVectors <= vectors;
        for (int64_t r0 = 0; r0 < m; r0 += most) {
            const Tiles & t = tiles[std::min<int64_t>(most, m - r0) - 1];
            (wide ? t.wide : t.one)(w, x + r0 * w.k, v * width, y + r0 * w.n);
        }
        v += wide ? kVectors : 1;
    }
}

template <int R>
constexpr Tiles kAvx512 = {tile_avx512<R, kVectors>, tile_avx512<R, 1>};
template <int R>
constexpr Tiles kAvx2 = {tile_avx2<R, kVectors>, tile_avx2<R, 1>};
constexpr Tiles kAvx512Rows[kRows] = {kAvx512<1>, kAvx512<2>, kAvx512<3>, kAvx512<4>,
                                      kAvx512<5>, kAvx512<6>, kAvx512<7>, kAvx512<8>};
constexpr Tiles kAvx2Rows[kYmmRows] = {kAvx2<1>, kAvx2<2>, kAvx2<3>, kAvx2<4>};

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
    switch (kernel) {
        case NarrowKernel::Avx512: return product_tiles(w, x, m, y, kAvx512Rows, kRows, kLanes);
        case NarrowKernel::Avx2: return product_tiles(w, x, m, y, kAvx2Rows, kYmmRows, kYmmLanes);
        case NarrowKernel::Portable: return product_portable(w, x, m, y);
    }
}

}  // namespace transcribe
