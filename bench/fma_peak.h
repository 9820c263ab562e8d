// The cores' fused multiply-add peak, measured by a kernel of our own: the
// ceiling that any float product on this machine is a share of, whatever
// library computes it.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvel::bench {

namespace fma_detail {

constexpr int64_t kIterations = 100'000'000;  // about 0.2 s a thread, well past a thread's late start
constexpr int kChains = 12;  // independent accumulators: enough to cover the FMA latency on two ports

// Each returns the flops it did: kChains vectors, two flops per lane and step.
__attribute__((target("avx2,fma"))) inline double run_avx2(float seed) {
    __m256 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(seed + static_cast<float>(i));
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (int64_t n = 0; n < kIterations; ++n)
#pragma GCC unroll 16
        for (__m256 & v : acc) v = _mm256_fmadd_ps(v, a, b);
    for (__m256 & v : acc) asm volatile("" : : "x"(v));  // keep the work
    return 2.0 * 8 * kChains * static_cast<double>(kIterations);
}

__attribute__((target("avx512f"))) inline double run_avx512(float seed) {
    __m512 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(seed + static_cast<float>(i));
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (int64_t n = 0; n < kIterations; ++n)
#pragma GCC unroll 16
        for (__m512 & v : acc) v = _mm512_fmadd_ps(v, a, b);
    for (__m512 & v : acc) asm volatile("" : : "v"(v));
    return 2.0 * 16 * kChains * static_cast<double>(kIterations);
}

}  // namespace fma_detail

// Billions of operations a second of `threads` threads each running
// work(thread index), which returns the operations it did; best of three.
template <typename Work>
double best_rate(int threads, const Work & work) {
    double best = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
        std::vector<double> ops(static_cast<size_t>(threads), 0.0);
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { ops[static_cast<size_t>(i)] = work(i); });
        for (std::thread & t : pool) t.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double total = 0.0;
        for (double o : ops) total += o;
        best = std::max(best, total / s / 1e9);
    }
    return best;
}

// GFLOP/s of `threads` threads each running independent FMA chains; 512-bit
// vectors when `wide` (and the machine has them), else 256-bit. Best of three.
inline double fma_peak_gflops(int threads, bool wide) {
    const bool avx512 = __builtin_cpu_supports("avx512f");
    if (!__builtin_cpu_supports("fma") || (wide && !avx512)) return 0.0;
    return best_rate(threads, [wide](int i) {
        const float seed = static_cast<float>(i);
        return wide ? fma_detail::run_avx512(seed) : fma_detail::run_avx2(seed);
    });
}

// The widest FMA peak the machine has.
inline double fma_peak_gflops(int threads) {
    return std::max(fma_peak_gflops(threads, true), fma_peak_gflops(threads, false));
}

}  // namespace orvel::bench
