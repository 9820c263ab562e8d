// The machine's ggml matrix-product throughput at the sizes of a Conformer-large
// layer: the physical limit that every engine speed figure is a ratio of.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Shape {
    int64_t k, m;  // weight is k (input) by m (output)
};

double gflops(ggml_backend_t backend, ggml_type wtype, Shape s, int64_t seq) {
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init(params), ggml_free);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), wtype, s.k, s.m);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, s.k, seq);
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    ggml_cgraph * graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    std::unique_ptr<ggml_backend_buffer, void (*)(ggml_backend_buffer_t)> buf(
        ggml_backend_alloc_ctx_tensors(ctx.get(), backend), ggml_backend_buffer_free);

    std::vector<float> wf(static_cast<size_t>(s.k * s.m));
    for (size_t i = 0; i < wf.size(); ++i) wf[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
    std::vector<char> wq(ggml_nbytes(w));
    if (wtype == GGML_TYPE_F32)
        std::copy(wf.begin(), wf.end(), reinterpret_cast<float *>(wq.data()));
    else
        ggml_quantize_chunk(wtype, wf.data(), wq.data(), 0, s.m, s.k, nullptr);
    ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
    std::vector<float> xf(static_cast<size_t>(s.k * seq), 0.25f);
    ggml_backend_tensor_set(x, xf.data(), 0, xf.size() * sizeof(float));

    ggml_backend_graph_compute(backend, graph);  // warm-up
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend, graph);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return 2.0 * static_cast<double>(s.k) * static_cast<double>(s.m) * static_cast<double>(seq) / best / 1e9;
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    const Shape shapes[] = {{768, 768}, {768, 3072}, {3072, 768}};
    const int64_t seqs[] = {250, 750, 1500};
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_Q8_0};
    const int threads[] = {1, 8};
    std::printf("ggml matrix products, GFLOP/s (best of 5)\n");
    std::printf("%-6s %-11s %6s %10s %10s\n", "type", "weight", "seq", "1 thread", "8 threads");
    for (ggml_type t : types)
        for (const Shape & s : shapes)
            for (int64_t seq : seqs) {
                double g[2];
                for (int i = 0; i < 2; ++i) {
                    ggml_backend_cpu_set_n_threads(backend, threads[i]);
                    g[i] = gflops(backend, t, s, seq);
                }
                std::printf("%-6s %4lldx%-6lld %6lld %10.1f %10.1f\n", ggml_type_name(t), static_cast<long long>(s.k),
                            static_cast<long long>(s.m), static_cast<long long>(seq), g[0], g[1]);
            }
    ggml_backend_free(backend);
    return 0;
}
