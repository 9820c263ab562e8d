// The machine's ggml matrix-product throughput at the sizes of a Conformer-large
// layer, for F32, F16 and Q8_0 weights, beside the cores' FMA peak measured by
// a kernel of our own: what ggml's kernels reach of what the machine has.
#include "fma_peak.h"
#include "matmul_limit.h"

#include <cstdio>

using orvel::bench::Shape;

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    const Shape shapes[] = {{768, 768}, {768, 3072}, {3072, 768}};
    const int64_t seqs[] = {250, 750, 1500};
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0};
    const int threads[] = {1, 8};
    std::printf("FMA peak, GFLOP/s: %.0f on 1 thread, %.0f on 8 (256-bit vectors: %.0f and %.0f)\n",
                orvel::bench::fma_peak_gflops(1), orvel::bench::fma_peak_gflops(8),
                orvel::bench::fma_peak_gflops(1, false), orvel::bench::fma_peak_gflops(8, false));
    std::printf("ggml matrix products, GFLOP/s (best of 5)\n");
    std::printf("%-6s %-11s %6s %10s %10s\n", "type", "weight", "seq", "1 thread", "8 threads");
    for (ggml_type t : types)
        for (const Shape & s : shapes)
            for (int64_t seq : seqs) {
                double g[2];
                for (int i = 0; i < 2; ++i) {
                    ggml_backend_cpu_set_n_threads(backend, threads[i]);
                    g[i] = orvel::bench::matmul_gflops(backend, t, s, seq);
                }
                std::printf("%-6s %4lldx%-6lld %6lld %10.1f %10.1f\n", ggml_type_name(t), static_cast<long long>(s.k),
                            static_cast<long long>(s.m), static_cast<long long>(seq), g[0], g[1]);
            }
    ggml_backend_free(backend);
    return 0;
}
