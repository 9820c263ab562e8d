// Our int8 weight product at the GigaAM `v4` encoder's sizes, beside the
// limit of each kernel's instructions measured on this machine
// (int8_limit.h): on one thread every kernel this CPU has, through the host
// entry (quantising the activations, then the product); on more threads
// the graph nodes the engine builds, with the kernel the engine chose
// (TRANSCRIBE_KERNELS caps it, --avx2 sets that cap).
//
//     bench_int8_product [--avx2] [threads,...] [rows,...]     (default 1,8 and 250,625)
#include "base/int8_product.h"
#include "engine/random_values.h"
#include "int8_limit.h"
#include "load_average.h"
#include "number_list.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

using orvel::bench::int8_kernel_name;
using transcribe::Int8Kernel;
using Clock = std::chrono::steady_clock;

struct Shape {
    int64_t k, n;  // depth, outputs
};
// The encoder's products: attention and convolution projections, and the feed-forward pair.
constexpr Shape kShapes[] = {{768, 768}, {768, 3072}, {3072, 768}};
constexpr Int8Kernel kKernels[] = {Int8Kernel::Avx2, Int8Kernel::AvxVnni, Int8Kernel::Avx512Vnni};

std::vector<uint8_t> q8_weights(const Shape & s) {
    const std::vector<float> w = random_values(static_cast<size_t>(s.k * s.n), 3);
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, s.k) * static_cast<size_t>(s.n));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), q.data(), 0, s.n, s.k, nullptr);
    return q;
}

double ops(const Shape & s, int64_t m) { return 2.0 * static_cast<double>(s.k * s.n * m); }

// Best seconds of `reps` calls of fn, after one that warms up.
template <typename Fn>
double best_seconds(int reps, Fn && fn) {
    fn();
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// One thread, the host entry: the activations quantised, then the product.
double host_gops(Int8Kernel kernel, const Shape & s, int64_t m) {
    const transcribe::Int8Matrix w = transcribe::Int8Matrix::from_q8_0(q8_weights(s).data(), s.k, s.n, kernel);
    const std::vector<float> x = random_values(static_cast<size_t>(s.k * m), 7);
    const std::vector<float> bias = random_values(static_cast<size_t>(s.n), 11);
    std::vector<float> y(static_cast<size_t>(s.n * m));
    return ops(s, m) / best_seconds(7, [&] { transcribe::int8_product(w, x.data(), m, bias.data(), y.data(), kernel); }) /
           1e9;
}

// The engine's graph nodes (quantisation and product) on `threads` threads.
double graph_gops(const Shape & s, int64_t m, int threads) {
    const ggml_backend_ptr cpu(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(cpu.get(), threads);
    const ggml_context_ptr wctx(ggml_init({ggml_tensor_overhead() * 4, nullptr, true}));
    ggml_tensor * w = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_Q8_0, s.k, s.n);
    ggml_tensor * b = ggml_new_tensor_1d(wctx.get(), GGML_TYPE_F32, s.n);
    ggml_tensor * x = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_F32, s.k, m);
    const ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu.get()));
    const std::vector<uint8_t> q8 = q8_weights(s);
    ggml_backend_tensor_set(w, q8.data(), 0, q8.size());
    const std::vector<float> xv = random_values(static_cast<size_t>(s.k * m), 7);
    const std::vector<float> bv = random_values(static_cast<size_t>(s.n), 11);
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
    transcribe::Int8Packs packs;
    if (!packs.add(w)) return 0.0;
    const ggml_context_ptr gctx(ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true}));
    ggml_cgraph * graph = ggml_new_graph(gctx.get());
    ggml_build_forward_expand(graph, packs.matmul(gctx.get(), w, x, b));
    const ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get())));
    if (!ggml_gallocr_alloc_graph(alloc.get(), graph)) return 0.0;
    return ops(s, m) / best_seconds(15, [&] { ggml_backend_graph_compute(cpu.get(), graph); }) / 1e9;
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<const char *> lists;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0)
            setenv("TRANSCRIBE_KERNELS", "avx2", 1);  // before any kernel asks: the choice is made once
        else
            lists.push_back(argv[i]);
    }
    const std::vector<int> thread_counts = orvel::bench::numbers<int>(lists.size() > 0 ? lists[0] : "1,8");
    const std::vector<int> rows = orvel::bench::numbers<int>(lists.size() > 1 ? lists[1] : "250,625");
    const Int8Kernel engine = transcribe::int8_best_kernel();
    if (engine == Int8Kernel::Portable) {
        std::printf("no int8 kernel on this CPU: the products stay ggml's\n");
        return 0;
    }
    std::printf("int8 product, GOPS (two per multiply-add, best of several calls); load %.1f at the start\n",
                orvel::bench::load_average());
    std::printf("engine's kernel: %s\n", int8_kernel_name(engine));
    for (const int threads : thread_counts) {
        // Measured once: the printed limit is the one each fraction is of.
        std::map<Int8Kernel, double> limits;
        std::printf("\n%d thread%s: the limit of each kernel's instructions, GOPS:", threads, threads == 1 ? "" : "s");
        for (Int8Kernel kernel : kKernels)
            if (transcribe::int8_kernel_supported(kernel)) {
                limits[kernel] = orvel::bench::int8_limit_gops(kernel, threads);
                std::printf("  %s %.0f", int8_kernel_name(kernel), limits[kernel]);
            }
        std::printf("\n%-14s %-11s %6s %8s %7s\n", "kernel", "k x n", "rows", "GOPS", "/limit");
        for (Int8Kernel kernel : kKernels) {
            // More threads: the engine's own nodes, with its kernel only.
            if (!transcribe::int8_kernel_supported(kernel) || (threads > 1 && kernel != engine)) continue;
            const double limit = limits[kernel];
            for (const Shape & s : kShapes)
                for (const int m : rows) {
                    const double gops = threads == 1 ? host_gops(kernel, s, m) : graph_gops(s, m, threads);
                    std::printf("%-14s %4lldx%-6lld %6d %8.1f %6.0f%%\n", int8_kernel_name(kernel),
                                static_cast<long long>(s.k), static_cast<long long>(s.n), m, gops, 100.0 * gops / limit);
                }
        }
        if (threads == 1) {
            std::printf("%-14s", "engine, nodes");
            for (const Shape & s : kShapes) std::printf("  %lldx%lld %.1f", static_cast<long long>(s.k),
                                                        static_cast<long long>(s.n), graph_gops(s, rows.front(), 1));
            std::printf("  (%d rows)\n", rows.front());
        }
    }
    std::printf("\nload %.1f at the end\n", orvel::bench::load_average());
    return 0;
}
