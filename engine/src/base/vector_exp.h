// Vector exps for the AVX2 and AVX-512 kernels: callers are target functions too.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace transcribe {

// exp(v) to about one ulp: v = n ln2 + r with |r| <= ln2 / 2 (ln2 split so
// n ln2 is exact), a degree-7 polynomial for exp(r), then the exact scale by
// 2^n. v is first held to [-104, 89], past which exp is 0 or inf in float:
// beyond about 1e20 the split of n ln2 is no longer exact and r would be
// huge. NaN passes through the bounds (the second operand wins on NaN).
inline constexpr float kExpLow = -104.0f, kExpHigh = 89.0f;
inline constexpr float kLog2e = 1.44269504088896341f, kLn2High = 0.693359375f, kLn2Low = -2.12194440e-4f;
inline constexpr float kExpPolynomial[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};

[[gnu::target("avx512f")]] inline __m512 exp_avx512(__m512 v) {
    v = _mm512_min_ps(_mm512_set1_ps(kExpHigh), _mm512_max_ps(_mm512_set1_ps(kExpLow), v));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(kLog2e)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), v);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
    __m512 p = _mm512_set1_ps(kExpPolynomial[0]);
    for (size_t i = 1; i < std::size(kExpPolynomial); ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPolynomial[i]));
    return _mm512_scalef_ps(p, n);
}

// 2^e for e in [-126, 127].
[[gnu::target("avx2")]] inline __m256 power_of_two_avx2(__m256i e) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
}

// The same on ymm. Without scalef, 2^n is built in the exponent bits, in two
// halves: n reaches -150, below the smallest normal exponent.
[[gnu::target("avx2,fma")]] inline __m256 exp_avx2(__m256 v) {
    v = _mm256_min_ps(_mm256_set1_ps(kExpHigh), _mm256_max_ps(_mm256_set1_ps(kExpLow), v));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(v, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), v);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
    __m256 p = _mm256_set1_ps(kExpPolynomial[0]);
    for (size_t i = 1; i < std::size(kExpPolynomial); ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPolynomial[i]));
    const __m256i ni = _mm256_cvtps_epi32(n);
    const __m256i half = _mm256_srai_epi32(ni, 1);
    return _mm256_mul_ps(_mm256_mul_ps(p, power_of_two_avx2(half)), power_of_two_avx2(_mm256_sub_epi32(ni, half)));
}

// 1 / (1 + exp(-v)) with the exp above.
[[gnu::target("avx512f")]] inline __m512 sigmoid_avx512(__m512 v) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
}

[[gnu::target("avx2,fma")]] inline __m256 sigmoid_avx2(__m256 v) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), v))));
}

// The mask of a row's first min(n, 8) lanes, for maskload and maskstore
// (which touch no memory outside it).
[[gnu::target("avx2")]] inline __m256i lanes_avx2(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n < 8 ? n : 8)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace transcribe
