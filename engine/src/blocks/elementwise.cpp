/*
 * Builds custom ggml nodes and holds the CPU kernels that compute them. The public functions at
 * the end only create a node, tying its sources and small parameters to a kernel; the arithmetic
 * happens later, when a compute thread calls that kernel with its index and the thread count. Each
 * kernel takes its part of the work from share and writes only that part of the output, so the
 * threads need no locking. Where vector versions exist, the processor's features are tested at run
 * time and a scalar loop remains as the fallback.
 */
#include "blocks/elementwise.h"

#include "base/cpu.h"
#include "base/vector_exp.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace transcribe::elementwise {
namespace {

// Rows of t (every dimension but the first), as a flat index.
struct Rows {
    // Holds only the shape, not the strides, so one Rows made from a serves any tensor with the
    // same outer dimensions.
    explicit Rows(const ggml_tensor * t) : ne1(t->ne[1]), ne2(t->ne[2]), count(t->ne[1] * t->ne[2] * t->ne[3]) {}
    template <typename T>
    T * row(const ggml_tensor * t, int64_t r) const {
        // With ne1 = 3 and ne2 = 2, row 7 is i1 = 1, i2 = 0, i3 = 1. The byte strides are the
        // tensor's own, so views with gaps between rows resolve correctly.
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        return reinterpret_cast<T *>(static_cast<char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    }
    int64_t ne1, ne2, count;
};

// Small parameters ride in a node's user-data word, by value.
template <typename T>
void * to_word(const T & value) {
    // A value carried inside the pointer needs no allocation and no owner that outlives the graph,
    // but it has to fit in the pointer and survive a byte copy.
    static_assert(sizeof(T) <= sizeof(void *) && std::is_trivially_copyable_v<T>);
    // Starting from null gives the bytes that a smaller value does not cover a defined content.
    void * word = nullptr;
    std::memcpy(&word, &value, sizeof value);
    return word;
}

template <typename T>
T from_word(void * word) {
    T value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// This thread's share [first, last) of n rows.
void share(int64_t n, int ith, int nth, int64_t & first, int64_t & last) {
    // Multiplying before dividing makes one thread's last equal the next one's first, so no row is
    // skipped or done twice: 10 rows on 4 threads split at 0, 2, 5, 7 and 10. With fewer rows than
    // threads some shares are empty.
    first = n * ith / nth;
    last = n * (ith + 1) / nth;
}

// y = x / (1 + exp(-g)) over n contiguous floats, sixteen at a time.
[[gnu::target("avx512f")]] void gated_avx512(const float * x, const float * g, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i += 16) {
        // The last block may be partial: 5 floats left give the mask 0x1f, and masked loads and
        // stores leave memory past n untouched. Full blocks are handled apart because the
        // remaining count can exceed the width of the shift.
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 s = sigmoid_avx512(_mm512_maskz_loadu_ps(m, g + i));
        _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), s));
    }
}

[[gnu::target("avx2,fma")]] void gated_avx2(const float * x, const float * g, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) {
        const __m256i m = lanes_avx2(n - i);
        const __m256 s = sigmoid_avx2(_mm256_maskload_ps(g + i, m));
        _mm256_maskstore_ps(y + i, m, _mm256_mul_ps(_mm256_maskload_ps(x + i, m), s));
    }
}

// fn(x, b, y, n, x stride, b stride) for this thread's share of the rows of
// a two-source node: a and b of one shape, y contiguous rows.
template <typename Fn>
void each_row_pair(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth, Fn && fn) {
    // The rows are counted on a alone; that b and dst have the same shape is assumed here, not
    // checked.
    const Rows rows(a);
    int64_t first = 0, last = 0;
    share(rows.count, ith, nth, first, last);
    // Strides are passed in floats, not bytes; 1 means that the elements of a row are adjacent.
    const size_t as = a->nb[0] / sizeof(float), bs = b->nb[0] / sizeof(float);
    for (int64_t r = first; r < last; ++r)
        fn(rows.row<const float>(a, r), rows.row<const float>(b, r), rows.row<float>(dst, r), a->ne[0], as, bs);
}

void gated_rows(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * gate, int ith, int nth, void *) {
    each_row_pair(dst, a, gate, ith, nth,
                  [](const float * x, const float * g, float * y, int64_t n, size_t xs, size_t gs) {
                      // The vector versions load adjacent floats, so both strides must be 1.
                      // Anything else takes the scalar loop, whose std::exp may differ from the
                      // vector sigmoid in the last bits.
                      if (xs == 1 && gs == 1 && avx512f_supported())
                          gated_avx512(x, g, y, n);
                      else if (xs == 1 && gs == 1 && avx2_supported())
                          gated_avx2(x, g, y, n);
                      else
                          for (int64_t i = 0; i < n; ++i) y[i] = x[i * xs] * (1.0f / (1.0f + std::exp(-g[i * gs])));
                  });
}

// The product is rounded before the sum, as ggml_scale then ggml_add round
// them: this unit is built without FMA, so no multiply-add fuses them.
void add_scaled_rows(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth, void * userdata) {
    const auto scale = from_word<float>(userdata);
    each_row_pair(dst, a, b, ith, nth, [scale](const float * x, const float * v, float * y, int64_t n, size_t xs, size_t vs) {
        for (int64_t i = 0; i < n; ++i) y[i] = x[i * xs] + v[i * vs] * scale;
    });
}

void rotate_rows(ggml_tensor * dst, const ggml_tensor * x, const ggml_tensor * table, int ith, int nth, void *) {
    const Rows rows(x);
    int64_t first = 0, last = 0;
    share(rows.count, ith, nth, first, last);
    const int64_t q = x->ne[0], per_position = x->ne[1];
    for (int64_t r = first; r < last; ++r) {
        // All rows of one position share a matrix: with 4 rows per position, row 9 belongs to
        // position 2.
        const int64_t position = r / per_position;
        const float * in = rows.row<const float>(x, r);
        float * out = rows.row<float>(dst, r);
        const char * m = static_cast<const char *>(table->data) + position * table->nb[2];
        const auto at = [&](int64_t row, int64_t col) {
            return *reinterpret_cast<const float *>(m + row * table->nb[1] + col * table->nb[0]);
        };
        for (int64_t i = 0; i + 1 < q; i += 2) {
            // The minus sign is already in the table, so nothing is negated here. With c = 0.6, s
            // = 0.8 and the pair (1, 2), the result is 0.6 - 1.6 = -1 and 0.8 + 1.2 = 2. Only the
            // 2 x 2 blocks on the diagonal are read; the other entries are taken to be zero.
            const float c = at(i, i), s = at(i + 1, i), minus_s = at(i, i + 1), c1 = at(i + 1, i + 1);
            const float x0 = in[i], x1 = in[i + 1];
            out[i] = c * x0 + minus_s * x1;
            out[i + 1] = s * x0 + c1 * x1;
        }
        if (q % 2 != 0) out[q - 1] = 0.0f;
    }
}

// The scale rides in the user-data word; the weight is src[1] where there is one.
void mean_rows(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * x = dst->src[0];
    const float * weight = dst->src[1] != nullptr ? static_cast<const float *>(dst->src[1]->data) : nullptr;
    const auto scale = from_word<float>(userdata);
    const int64_t n = x->ne[0], t = x->ne[1];
    int64_t first = 0, last = 0;
    // The split is over the n columns, not the rows: each thread sums its own columns over all of
    // time, so no partial sums have to be merged and the result does not depend on the thread
    // count.
    share(n, ith, nth, first, last);
    const auto * in = static_cast<const float *>(x->data);
    // Only the rows may lie apart; the values within a row are read as adjacent floats.
    const int64_t stride = static_cast<int64_t>(x->nb[1] / sizeof(float));
    auto * out = static_cast<float *>(dst->data);
    // Row by row, so each step reads a contiguous stretch; every sum still goes in time order.
    thread_local std::vector<double> sums;
    // The buffer outlives the call to save allocations, so it must be zeroed each time.
    sums.assign(static_cast<size_t>(std::max<int64_t>(last - first, 0)), 0.0);
    for (int64_t i = 0; i < t; ++i)
        for (int64_t c = first; c < last; ++c) sums[static_cast<size_t>(c - first)] += static_cast<double>(in[i * stride + c]);
    for (int64_t c = first; c < last; ++c) {
        // The sum is rounded to float before the division, and scale and weight are then applied
        // as separate float products. Merging any of these steps could change the last bits.
        float mean = static_cast<float>(sums[static_cast<size_t>(c - first)]) / static_cast<float>(t);
        if (scale != 1.0f) mean *= scale;
        out[c] = weight != nullptr ? mean * weight[c] : mean;
    }
}

// rate and eps ride in the node's user-data word.
struct BlendParams {
    // Two floats fill a 64-bit pointer exactly; a third would fail the assertion in to_word.
    float rate, eps;
};

// Row y = x + rate ((a + b) - x), its sum of squares returned.
double blend_portable(const float * x, const float * a, const float * b, float rate, int64_t n, float * y) {
    double squares = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // With x = 1, a = 3, b = 2 and rate 0.25, v is 5, y is 2 and the row's sum of squares
        // grows by 4.
        const float v = b != nullptr ? a[i] + b[i] : a[i];
        y[i] = x[i] + (v - x[i]) * rate;
        // The square is rounded in float and only the sum is kept in double; the vector versions
        // do the same.
        squares += static_cast<double>(y[i] * y[i]);
    }
    return squares;
}

[[gnu::target("avx512f")]] double blend_avx512(const float * x, const float * a, const float * b, float rate,
                                               int64_t n, float * y) {
    const __m512 r = _mm512_set1_ps(rate);
    // Sixteen floats widen to two vectors of eight doubles, hence two running sums.
    __m512d lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
        __m512 v = _mm512_maskz_loadu_ps(m, a + i);
        if (b != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, b + i));
        const __m512 xi = _mm512_maskz_loadu_ps(m, x + i);
        // The fused step rounds once where the portable loop rounds twice, so results can differ
        // in the last bit between processors.
        const __m512 yi = _mm512_fmadd_ps(_mm512_sub_ps(v, xi), r, xi);
        _mm512_mask_storeu_ps(y + i, m, yi);
        // Lanes past n were loaded as zero from every source, so y is zero there and they add
        // nothing to the sum.
        const __m512 sq = _mm512_mul_ps(yi, yi);
        lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(sq)));
        // The upper half is extracted as doubles because the float form of that instruction needs
        // AVX-512DQ, while this function is built for AVX-512F only.
        hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sq), 1))));
    }
    return _mm512_reduce_add_pd(_mm512_add_pd(lo, hi));
}

// Works in place on the row that blend_avx512 has just written, multiplying by scale first and by
// the weight second, in the same order as the scalar loop.
[[gnu::target("avx512f")]] void scale_avx512(float * y, const float * w, float scale, int64_t n) {
    const __m512 s = _mm512_set1_ps(scale);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, y + i), s),
                                                      _mm512_maskz_loadu_ps(m, w + i)));
    }
}

[[gnu::target("avx2,fma")]] double blend_avx2(const float * x, const float * a, const float * b, float rate,
                                             int64_t n, float * y) {
    const __m256 r = _mm256_set1_ps(rate);
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    for (int64_t i = 0; i < n; i += 8) {
        const __m256i m = lanes_avx2(n - i);
        __m256 v = _mm256_maskload_ps(a + i, m);
        if (b != nullptr) v = _mm256_add_ps(v, _mm256_maskload_ps(b + i, m));
        const __m256 xi = _mm256_maskload_ps(x + i, m);
        const __m256 yi = _mm256_fmadd_ps(_mm256_sub_ps(v, xi), r, xi);
        _mm256_maskstore_ps(y + i, m, yi);
        const __m256 sq = _mm256_mul_ps(yi, yi);
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(sq)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(sq, 1)));
    }
    double sums[4];
    // The two accumulators are added lane by lane and the four lanes then in pairs, an order of
    // summation unlike that of the portable loop.
    _mm256_storeu_pd(sums, _mm256_add_pd(lo, hi));
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

[[gnu::target("avx2,fma")]] void scale_avx2(float * y, const float * w, float scale, int64_t n) {
    const __m256 s = _mm256_set1_ps(scale);
    for (int64_t i = 0; i < n; i += 8) {
        const __m256i m = lanes_avx2(n - i);
        _mm256_maskstore_ps(y + i, m, _mm256_mul_ps(_mm256_mul_ps(_mm256_maskload_ps(y + i, m), s), _mm256_maskload_ps(w + i, m)));
    }
}

// Each row takes two passes, because the scale depends on the squares of the whole row: the first
// writes the blended row and returns their sum, the second normalises it in place while it is
// still in cache.
void blend_rows(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const bool avx512 = avx512f_supported(), avx2 = avx2_supported();
    const auto p = from_word<BlendParams>(userdata);
    // The order is that of args in blend_rms_norm: the weight comes before b, which is optional
    // and therefore last.
    const ggml_tensor * x = dst->src[0], * a = dst->src[1], * w = dst->src[2];
    const ggml_tensor * b = dst->src[3];
    const int64_t n = x->ne[0];
    int64_t first = 0, last = 0;
    share(ggml_nrows(x), ith, nth, first, last);
    const auto * weight = static_cast<const float *>(w->data);
    for (int64_t r = first; r < last; ++r) {
        // Rows are found by plain multiplication, without looking at the byte strides, so a view
        // with gaps would be read wrongly.
        const float * xr = static_cast<const float *>(x->data) + r * n;
        const float * ar = static_cast<const float *>(a->data) + r * n;
        const float * br = b != nullptr ? static_cast<const float *>(b->data) + r * n : nullptr;
        float * y = static_cast<float *>(dst->data) + r * n;
        const double squares = avx512 ? blend_avx512(xr, ar, br, p.rate, n, y)
                               : avx2 ? blend_avx2(xr, ar, br, p.rate, n, y)
                                      : blend_portable(xr, ar, br, p.rate, n, y);
        // A row of four 2s has squares 16 and mean 4, so the scale is about 0.5. A positive eps
        // keeps the scale finite for a row of zeros.
        const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + p.eps);
        if (avx512)
            scale_avx512(y, weight, scale, n);
        else if (avx2)
            scale_avx2(y, weight, scale, n);
        else
            for (int64_t i = 0; i < n; ++i) y[i] = y[i] * scale * weight[i];
    }
}

}  // namespace

ggml_tensor * blend_rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor * w,
                             float rate, float eps) {
    // With b null only the first three entries are passed, and the kernel finds a null fourth
    // source.
    ggml_tensor * args[] = {x, a, w, b};
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args,
                                        b != nullptr ? 4 : 3, blend_rows, GGML_N_TASKS_MAX,
                                        to_word(BlendParams{rate, eps})),
                         "blend_rms_norm");
}

ggml_tensor * time_mean(ggml_context * ctx, ggml_tensor * x, float scale, ggml_tensor * weight) {
    ggml_tensor * args[] = {x, weight};
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], 1, 1, 1, args, weight != nullptr ? 2 : 1,
                                        mean_rows, GGML_N_TASKS_MAX, to_word(scale)),
                         "time_mean");
}

ggml_tensor * gated(ggml_context * ctx, ggml_tensor * a, ggml_tensor * gate) {
    // The node takes its shape from the first source, so the order of a and gate matters for more
    // than the arithmetic.
    return ggml_set_name(ggml_map_custom2(ctx, a, gate, gated_rows, GGML_N_TASKS_MAX, nullptr), "gated");
}

ggml_tensor * add_scaled(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, float scale) {
    return ggml_set_name(ggml_map_custom2(ctx, a, b, add_scaled_rows, GGML_N_TASKS_MAX, to_word(scale)), "add_scaled");
}

ggml_tensor * rotate_pairs(ggml_context * ctx, ggml_tensor * x, ggml_tensor * table) {
    return ggml_set_name(ggml_map_custom2(ctx, x, table, rotate_rows, GGML_N_TASKS_MAX, nullptr), "rotate_pairs");
}

}  // namespace transcribe::elementwise
