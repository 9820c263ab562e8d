// One Conformer-large block (d 768, 16 heads, feed-forward 3072, kernel 31)
// on 30 s of encoder frames: achieved GFLOP/s as a share of the machine's
// matrix-product limit measured at the block's own sizes in the same run.
#include "blocks/conformer.h"
#include "matmul_limit.h"

#include <ggml-cpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace cf = transcribe::conformer;

// block_gflops creates one block's weights and inputs, builds its graph in a second context, and
// divides the hand count from block_flops by the best measured time. main calls it for each weight
// type, thread count and attention form. The thread count is a setting of the shared backend, so
// it has to be set before both the block and the limit are measured. Everything inside
// block_gflops is rebuilt per call and released by its smart pointers.
constexpr int64_t kD = 768, kHeads = 16, kFf = 3072, kKernel = 31, kT = 750;

double block_flops() {
    // Relative positions run from -(T - 1) to T - 1, which makes 2 * 750 - 1 = 1499 of them.
    const double t = kT, d = kD, pos = 2 * kT - 1;
    // The inner trailing 2 covers the widening and the narrowing matrix, the outer one the pair of
    // layers: about 14.2 GFLOP, more than half of the block's 25.6.
    const double ff = 2 * (2.0 * t * d * kFf * 2);                // two macaron feed-forwards
    const double proj = 4 * 2.0 * t * d * d + 2.0 * pos * d * d;  // q, k, v, out and positions
    // Content scores (T x T), position scores (T x 1499), then the weights applied to the values
    // (T x T). The head count does not appear because heads times head size is always d.
    const double scores = 2.0 * t * t * d + 2.0 * t * pos * d + 2.0 * t * t * d;
    // A pointwise product to 2 * d, the depthwise kernel, and a pointwise product at width d; the
    // depthwise part is only about 0.04 of 2.7 GFLOP.
    const double conv = 2.0 * t * d * 2 * d + 2.0 * t * d * kKernel + 2.0 * t * d * d;
    return ff + proj + scores + conv;
}

double block_gflops(ggml_backend_t backend, ggml_type wtype, bool flash) {
    ggml_init_params wp{ggml_tensor_overhead() * 64, nullptr, true};
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> wctx(ggml_init(wp), ggml_free);
    ggml_context * w = wctx.get();
    auto vec = [&](int64_t n) { return ggml_new_tensor_1d(w, GGML_TYPE_F32, n); };
    auto mat = [&](int64_t in, int64_t out) { return ggml_new_tensor_2d(w, wtype, in, out); };
    // Position alone pairs each tensor with its BlockView field, so an entry added or moved here
    // must follow the struct's order. Only tensors made by mat take the tested weight type;
    // vectors, the two per-head tables and the depthwise kernel stay F32.
    cf::BlockView v{vec(kD), vec(kD), mat(kD, kFf), vec(kFf), mat(kFf, kD), vec(kD),
                    vec(kD), vec(kD), mat(kD, kD), vec(kD), mat(kD, kD), vec(kD), mat(kD, kD), vec(kD),
                    mat(kD, kD), vec(kD), mat(kD, kD),
                    ggml_new_tensor_2d(w, GGML_TYPE_F32, kD / kHeads, kHeads),
                    ggml_new_tensor_2d(w, GGML_TYPE_F32, kD / kHeads, kHeads),
                    vec(kD), vec(kD), mat(kD, 2 * kD), vec(2 * kD),
                    ggml_new_tensor_3d(w, GGML_TYPE_F32, kKernel, 1, kD), vec(kD), mat(kD, kD), vec(kD),
                    vec(kD), vec(kD), nullptr, nullptr,
                    vec(kD), vec(kD), mat(kD, kFf), vec(kFf), mat(kFf, kD), vec(kD), vec(kD), vec(kD)};
    // The inputs share the weights' context and so get their memory from the weight buffer. The
    // graph allocator does not manage that memory, which lets the timing loop recompute without
    // writing them again.
    ggml_tensor * x = ggml_new_tensor_3d(w, GGML_TYPE_F32, kD, kT, 1);
    ggml_tensor * pos = ggml_new_tensor_2d(w, GGML_TYPE_F32, kD, 2 * kT - 1);
    std::unique_ptr<ggml_backend_buffer, void (*)(ggml_backend_buffer_t)> wbuf(
        ggml_backend_alloc_ctx_tensors(w, backend), ggml_backend_buffer_free);
    // Small, deterministic values everywhere: the speed does not depend on them.
    for (ggml_tensor * t = ggml_get_first_tensor(w); t; t = ggml_get_next_tensor(w, t)) {
        std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
        // The values lie from -0.025 to just under 0.025; i = 1 gives 761 / 20000 - 0.025 =
        // 0.01305.
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>((i * 2654435761u) % 1000) / 20000.0f - 0.025f;
        std::vector<char> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32)
            std::copy(f.begin(), f.end(), reinterpret_cast<float *>(bytes.data()));
        else
            ggml_quantize_chunk(t->type, f.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }

    ggml_init_params gp{ggml_tensor_overhead() * 4096 + ggml_graph_overhead(), nullptr, true};
    ggml_context_ptr gctx(ggml_init(gp));
    cf::BlockParams p;
    p.d_model = kD;
    p.n_heads = kHeads;
    p.kernel_size = kKernel;
    p.flash_attn = flash;
    p.kv_cast_type = cf::kKvCastAuto;
    ggml_tensor * out = cf::build_conformer_block(transcribe::Graph(gctx.get()), x, pos, v, p);
    // A block that cannot be built yields 0.0, which main prints as a zero rate and ratio instead
    // of stopping.
    if (!out) return 0.0;
    ggml_cgraph * graph = ggml_new_graph(gctx.get());
    ggml_build_forward_expand(graph, out);
    // Declared after the contexts and the weight buffer, so it is destroyed before them.
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> galloc(
        ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)), ggml_gallocr_free);
    if (!ggml_gallocr_alloc_graph(galloc.get(), graph)) return 0.0;

    ggml_backend_graph_compute(backend, graph);  // warm-up
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend, graph);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return block_flops() / best / 1e9;
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::printf("Conformer block d=%lld heads=%lld ff=%lld kernel=%lld, T=%lld frames, %.2f GFLOP per block\n",
                static_cast<long long>(kD), static_cast<long long>(kHeads), static_cast<long long>(kFf),
                static_cast<long long>(kKernel), static_cast<long long>(kT), block_flops() / 1e9);
    std::printf("%-7s %-9s %8s %12s %12s %8s\n", "weights", "attention", "threads", "block GF/s", "limit GF/s", "ratio");
    for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16})
        for (int threads : {1, 8}) {
            ggml_backend_cpu_set_n_threads(backend, threads);
            // The limit: the block's largest product (d x ff over T frames) with the same weight type,
            // measured before and after the blocks so that a busy machine lowers neither side alone.
            double limit = orvel::bench::matmul_gflops(backend, wtype, {kD, kFf}, kT);
            double achieved[2];
            // Index 0 is the softmax form and 1 the flash form. Both finish before the second
            // limit reading, and printing waits for it because the ratio uses the larger of the
            // two readings.
            for (int flash = 0; flash < 2; ++flash) achieved[flash] = block_gflops(backend, wtype, flash == 1);
            limit = std::max(limit, orvel::bench::matmul_gflops(backend, wtype, {kD, kFf}, kT));
            for (int flash = 0; flash < 2; ++flash)
                std::printf("%-7s %-9s %8d %12.1f %12.1f %8.2f\n", ggml_type_name(wtype), flash ? "flash" : "softmax",
                            threads, achieved[flash], limit, achieved[flash] / limit);
        }
    ggml_backend_free(backend);
    return 0;
}
