#include "blocks/elementwise.h"

#include "base/vector_exp.h"

#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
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
    explicit Rows(const ggml_tensor * t) : ne1(t->ne[1]), ne2(t->ne[2]), count(t->ne[1] * t->ne[2] * t->ne[3]) {}
    template <typename T>
    T * row(const ggml_tensor * t, int64_t r) const {
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        return reinterpret_cast<T *>(static_cast<char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    }
    int64_t ne1, ne2, count;
};

// This thread's share [first, last) of n rows.
void share(int64_t n, int ith, int nth, int64_t & first, int64_t & last) {
    first = n * ith / nth;
    last = n * (ith + 1) / nth;
}

// y = x / (1 + exp(-g)) over n contiguous floats, sixteen at a time.
[[gnu::target("avx512f")]] void gated_avx512(const float * x, const float * g, float * y, int64_t n) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_maskz_loadu_ps(m, g + i)));
        const __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, e));
        _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + i), s));
    }
}

[[gnu::target("avx512f")]] void add_silu_avx512(float * y, int64_t n, float bias) {
    const __m512 one = _mm512_set1_ps(1.0f), b = _mm512_set1_ps(bias);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, y + i), b);
        const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v));
        _mm512_mask_storeu_ps(y + i, m, _mm512_div_ps(v, _mm512_add_ps(one, e)));
    }
}

void gated_rows(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * gate, int ith, int nth, void *) {
    static const bool vector = __builtin_cpu_supports("avx512f");
    const Rows rows(a);
    int64_t first = 0, last = 0;
    share(rows.count, ith, nth, first, last);
    const int64_t n = a->ne[0];
    const size_t xs = a->nb[0] / sizeof(float), gs = gate->nb[0] / sizeof(float);
    for (int64_t r = first; r < last; ++r) {
        const float * x = rows.row<const float>(a, r);
        const float * g = rows.row<const float>(gate, r);
        float * y = rows.row<float>(dst, r);
        if (vector && xs == 1 && gs == 1)
            gated_avx512(x, g, y, n);
        else
            for (int64_t i = 0; i < n; ++i) y[i] = x[i * xs] * (1.0f / (1.0f + std::exp(-g[i * gs])));
    }
}

void rotate_rows(ggml_tensor * dst, const ggml_tensor * x, const ggml_tensor * table, int ith, int nth, void *) {
    const Rows rows(x);
    int64_t first = 0, last = 0;
    share(rows.count, ith, nth, first, last);
    const int64_t q = x->ne[0], per_position = x->ne[1];
    for (int64_t r = first; r < last; ++r) {
        const int64_t position = r / per_position;
        const float * in = rows.row<const float>(x, r);
        float * out = rows.row<float>(dst, r);
        const char * m = static_cast<const char *>(table->data) + position * table->nb[2];
        const auto at = [&](int64_t row, int64_t col) {
            return *reinterpret_cast<const float *>(m + row * table->nb[1] + col * table->nb[0]);
        };
        for (int64_t i = 0; i + 1 < q; i += 2) {
            const float c = at(i, i), s = at(i + 1, i), minus_s = at(i, i + 1), c1 = at(i + 1, i + 1);
            const float x0 = in[i], x1 = in[i + 1];
            out[i] = c * x0 + minus_s * x1;
            out[i + 1] = s * x0 + c1 * x1;
        }
        if (q % 2 != 0) out[q - 1] = 0.0f;
    }
}

void mean_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const int64_t n = x->ne[0], t = x->ne[1];
    int64_t first = 0, last = 0;
    share(n, ith, nth, first, last);
    const auto * in = static_cast<const float *>(x->data);
    auto * out = static_cast<float *>(dst->data);
    // Row by row, so each step reads a contiguous stretch; every sum still goes in time order.
    thread_local std::vector<double> sums;
    sums.assign(static_cast<size_t>(std::max<int64_t>(last - first, 0)), 0.0);
    for (int64_t i = 0; i < t; ++i)
        for (int64_t c = first; c < last; ++c) sums[static_cast<size_t>(c - first)] += static_cast<double>(in[i * n + c]);
    for (int64_t c = first; c < last; ++c)
        out[c] = static_cast<float>(sums[static_cast<size_t>(c - first)]) / static_cast<float>(t);
}

}  // namespace

void add_silu(float * y, int64_t n, float bias) {
    static const bool vector = __builtin_cpu_supports("avx512f");
    if (vector) return add_silu_avx512(y, n, bias);
    for (int64_t i = 0; i < n; ++i) {
        const float v = y[i] + bias;
        y[i] = v / (1.0f + std::exp(-v));
    }
}

ggml_tensor * time_mean(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], 1, 1, 1, args, 1, mean_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * gated(ggml_context * ctx, ggml_tensor * a, ggml_tensor * gate) {
    return ggml_map_custom2(ctx, a, gate, gated_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * rotate_pairs(ggml_context * ctx, ggml_tensor * x, ggml_tensor * table) {
    return ggml_map_custom2(ctx, x, table, rotate_rows, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::elementwise
