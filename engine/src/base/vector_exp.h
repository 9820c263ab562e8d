// A vector exp for the AVX-512 kernels: callers are target functions too.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <iterator>

namespace transcribe {

// exp(v) to about one ulp: v = n ln2 + r with |r| <= ln2 / 2 (ln2 split so
// n ln2 is exact), a degree-7 polynomial for exp(r), then the exact scale by
// 2^n. v is first held to [-104, 89], past which exp is 0 or inf in float:
// beyond about 1e20 the split of n ln2 is no longer exact and r would be
// huge. NaN passes through the bounds (the second operand wins on NaN).
[[gnu::target("avx512f")]] inline __m512 exp_avx512(__m512 v) {
    v = _mm512_min_ps(_mm512_set1_ps(89.0f), _mm512_max_ps(_mm512_set1_ps(-104.0f), v));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), v);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    constexpr float c[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};
    __m512 p = _mm512_set1_ps(c[0]);
    for (size_t i = 1; i < std::size(c); ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c[i]));
    return _mm512_scalef_ps(p, n);
}

// 1 / (1 + exp(-v)) with the exp above.
[[gnu::target("avx512f")]] inline __m512 sigmoid_avx512(__m512 v) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
}

}  // namespace transcribe
