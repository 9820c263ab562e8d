// The machine's ggml matrix-product throughput: the physical limit that the
// engine's speed figures are a ratio of.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace orvel::bench {

struct Shape {
    int64_t k, m;  // weight is k (input) by m (output)
};

// Best of five GFLOP/s of one weight-times-activations product.
inline double matmul_gflops(ggml_backend_t backend, ggml_type wtype, Shape s, int64_t seq) {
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

}  // namespace orvel::bench
