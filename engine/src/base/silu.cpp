/*
 * Adds a bias and applies SiLU in place, picking the kernel at run time: AVX-512, then AVX2, then
 * a scalar loop. The vector kernels cover a short tail with lane masks instead of scalar code, so
 * all elements of a call go through the same exp.
 */
#include "base/silu.h"

#include "base/cpu.h"
#include "base/vector_exp.h"

#include <immintrin.h>

#include <cmath>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace transcribe {
namespace {

[[gnu::target("avx512f")]] void add_silu_avx512(float * y, int64_t n, float bias) {
    const __m512 one = _mm512_set1_ps(1.0f), b = _mm512_set1_ps(bias);
    for (int64_t i = 0; i < n; i += 16) {
        // With n = 20 the second pass has 4 floats left: (1 << 4) - 1 = 0xf, so lanes 4 to 15 are
        // neither read nor written.
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, y + i), b);
        const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v));
        _mm512_mask_storeu_ps(y + i, m, _mm512_div_ps(v, _mm512_add_ps(one, e)));
    }
}

[[gnu::target("avx2,fma")]] void add_silu_avx2(float * y, int64_t n, float bias) {
    const __m256 b = _mm256_set1_ps(bias);
    for (int64_t i = 0; i < n; i += 8) {
        const __m256i m = lanes_avx2(n - i);
        const __m256 v = _mm256_add_ps(_mm256_maskload_ps(y + i, m), b);
        const __m256 e = exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), v));
        _mm256_maskstore_ps(y + i, m, _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e)));
    }
}

}  // namespace

void add_silu(float * y, int64_t n, float bias) {
    if (avx512f_supported()) return add_silu_avx512(y, n, bias);
    if (avx2_supported()) return add_silu_avx2(y, n, bias);
    for (int64_t i = 0; i < n; ++i) {
        const float v = y[i] + bias;
        // For very negative v, exp(-v) overflows to infinity and the quotient becomes -0.
        y[i] = v / (1.0f + std::exp(-v));
    }
}

}  // namespace transcribe
