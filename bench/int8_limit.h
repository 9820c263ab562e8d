// The cores' int8 multiply-add limit for each kernel of our int8 product,
// measured by loops of that kernel's own instructions on independent chains:
// on AVX2 vpsignb, vpmaddubsw, vpmaddwd and vpaddd for 32 multiply-adds with
// exact sums (the kernel's step), on AVX-VNNI and AVX-512 VNNI one vpdpbusd
// for 32 and 64. The ceiling an int8 product is a share of, whatever its tiling.
#pragma once

#include "base/int8_product.h"
#include "fma_peak.h"

#include <immintrin.h>

#include <cstdint>

namespace orvel::bench {

namespace int8_detail {

// About 0.2 s a thread: on a shared host a loop of a few tens of milliseconds
// is as long as a thread's late start, and eight of them measured half the limit.
constexpr int64_t kIterations = 100'000'000;

// Each returns the operations it did (two per multiply-add). Six chains of four
// steps cover the latency of the two multiplies; the temporaries are renamed.
__attribute__((target("avx2"))) inline double run_avx2(int seed) {
    __m256i acc[6];
    for (int i = 0; i < 6; ++i) acc[i] = _mm256_set1_epi32(seed + i);
    const __m256i a = _mm256_set1_epi8(100), w = _mm256_set1_epi8(-90), ones = _mm256_set1_epi16(1);
    __m256i x = _mm256_set1_epi8(static_cast<char>(seed | 1));
    for (int64_t n = 0; n < kIterations; ++n) {
        __m256i t[6];
        asm volatile(
            "vpsignb %[x], %[w], %[t0]\n\tvpsignb %[x], %[w], %[t1]\n\tvpsignb %[x], %[w], %[t2]\n\t"
            "vpsignb %[x], %[w], %[t3]\n\tvpsignb %[x], %[w], %[t4]\n\tvpsignb %[x], %[w], %[t5]\n\t"
            "vpmaddubsw %[t0], %[a], %[t0]\n\tvpmaddubsw %[t1], %[a], %[t1]\n\tvpmaddubsw %[t2], %[a], %[t2]\n\t"
            "vpmaddubsw %[t3], %[a], %[t3]\n\tvpmaddubsw %[t4], %[a], %[t4]\n\tvpmaddubsw %[t5], %[a], %[t5]\n\t"
            "vpmaddwd %[o], %[t0], %[t0]\n\tvpmaddwd %[o], %[t1], %[t1]\n\tvpmaddwd %[o], %[t2], %[t2]\n\t"
            "vpmaddwd %[o], %[t3], %[t3]\n\tvpmaddwd %[o], %[t4], %[t4]\n\tvpmaddwd %[o], %[t5], %[t5]\n\t"
            "vpaddd %[t0], %[c0], %[c0]\n\tvpaddd %[t1], %[c1], %[c1]\n\tvpaddd %[t2], %[c2], %[c2]\n\t"
            "vpaddd %[t3], %[c3], %[c3]\n\tvpaddd %[t4], %[c4], %[c4]\n\tvpaddd %[t5], %[c5], %[c5]"
            : [c0] "+x"(acc[0]), [c1] "+x"(acc[1]), [c2] "+x"(acc[2]), [c3] "+x"(acc[3]), [c4] "+x"(acc[4]),
              [c5] "+x"(acc[5]), [t0] "=&x"(t[0]), [t1] "=&x"(t[1]), [t2] "=&x"(t[2]), [t3] "=&x"(t[3]),
              [t4] "=&x"(t[4]), [t5] "=&x"(t[5])
            : [x] "x"(x), [w] "x"(w), [a] "x"(a), [o] "x"(ones));
    }
    for (__m256i & v : acc) asm volatile("" : : "x"(v));
    return 2.0 * 32 * 6 * static_cast<double>(kIterations);
}

// vpdpbusd's latency on wide cores is long beside its throughput: as many
// chains as the registers hold, besides the two operands.
// Each step depends on the one before, so none can be hoisted out of the loop.
template <int kChains>
__attribute__((target("avx2,avxvnni"))) inline double run_avxvnni(int seed) {
    __m256i acc[kChains];
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_epi32(seed + i);
    const __m256i a = _mm256_set1_epi8(100), x = _mm256_set1_epi8(static_cast<char>(seed | 1));
    for (int64_t n = 0; n < kIterations; ++n)
#pragma GCC unroll 32
        for (int i = 0; i < kChains; ++i) acc[i] = _mm256_dpbusd_avx_epi32(acc[i], a, x);
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) asm volatile("" : : "x"(acc[i]));
    return 2.0 * 32 * kChains * static_cast<double>(kIterations);
}

template <int kChains>
__attribute__((target("avx512f,avx512vnni"))) inline double run_avx512vnni(int seed) {
    __m512i acc[kChains];
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_epi32(seed + i);
    const __m512i a = _mm512_set1_epi8(100), x = _mm512_set1_epi8(static_cast<char>(seed | 1));
    for (int64_t n = 0; n < kIterations; ++n)
#pragma GCC unroll 32
        for (int i = 0; i < kChains; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, x);
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) asm volatile("" : : "v"(acc[i]));
    return 2.0 * 64 * kChains * static_cast<double>(kIterations);
}

}  // namespace int8_detail

// For the benchmarks' lines; the portable kernel leaves the products to ggml.
inline const char * int8_kernel_name(transcribe::Int8Kernel kernel) {
    switch (kernel) {
        case transcribe::Int8Kernel::Avx512Vnni: return "AVX-512 VNNI";
        case transcribe::Int8Kernel::AvxVnni: return "AVX-VNNI";
        case transcribe::Int8Kernel::Avx2: return "AVX2";
        case transcribe::Int8Kernel::Portable: break;
    }
    return "no (ggml's Q8_0)";
}

// GOPS (two per multiply-add) of `threads` threads each running the kernel's
// loop; best of three. 0 for the portable kernel or one this CPU lacks.
inline double int8_limit_gops(transcribe::Int8Kernel kernel, int threads) {
    using transcribe::Int8Kernel;
    if (kernel == Int8Kernel::Portable || !transcribe::int8_kernel_supported(kernel)) return 0.0;
    return best_rate(threads, [kernel](int i) {
        return kernel == Int8Kernel::Avx2      ? int8_detail::run_avx2(i)
               : kernel == Int8Kernel::AvxVnni ? int8_detail::run_avxvnni<14>(i)
                                               : int8_detail::run_avx512vnni<30>(i);
    });
}

}  // namespace orvel::bench
