// Attention of the GigaAM v4 encoder's shape (12 heads of 64, F32, the
// Zapformer's padding mask) over T frames: our tiled kernel against ggml's
// flash kernel as the encoder called it (with its copies), GFLOP/s of each
// beside the cores' FMA peak.
//
//     bench_attention [threads,...] [frames,...]     (default 1,8 and 250,3000)
#include "base/prec.h"
#include "base/tiled_attention.h"
#include "fma_peak.h"
#include "number_list.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int64_t kDim = 64, kHeads = 12;

void fill(ggml_tensor * t, float value_scale, uint64_t seed) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float & x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = value_scale * static_cast<float>(static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Seconds of one computation of the attention over t frames, the best of a few.
double seconds(int threads, int64_t t, bool tiled) {
    const ggml_backend_ptr cpu(ggml_backend_cpu_init());
    const ggml_context_ptr ctx(ggml_init({ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true}));
    ggml_context * c = ctx.get();
    ggml_tensor * q = ggml_new_tensor_4d(c, GGML_TYPE_F32, kDim, kHeads, t, 1);
    ggml_tensor * k = ggml_new_tensor_4d(c, GGML_TYPE_F32, kDim, kHeads, t, 1);
    ggml_tensor * v = ggml_new_tensor_4d(c, GGML_TYPE_F32, kDim, kHeads, t, 1);
    const int64_t pad = 2;  // the last frames of a stage padded to its factor
    ggml_tensor * mask = ggml_new_tensor_4d(c, GGML_TYPE_F32, t, 1, 1, 1);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kDim));
    ggml_tensor * o;
    if (tiled) {
        o = transcribe::tiled_attention(c, q, k, v, mask, scale);
    } else {
        auto heads = [&](ggml_tensor * x) { return ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3)); };
        ggml_tensor * full = ggml_repeat(c, mask, ggml_new_tensor_2d(c, GGML_TYPE_F32, t, t));
        o = transcribe::prec_set_acc(
            ggml_flash_attn_ext(c, heads(q), heads(k), heads(v), ggml_cast(c, full, GGML_TYPE_F16), scale, 0, 0));
    }
    ggml_cgraph * graph = ggml_new_graph(c);
    ggml_build_forward_expand(graph, o);
    const ggml_backend_buffer_ptr leaves(ggml_backend_alloc_ctx_tensors(c, cpu.get()));
    fill(q, 3.0f, 1);
    fill(k, 1.0f, 2);
    fill(v, 1.0f, 3);
    std::vector<float> m(static_cast<size_t>(t), 0.0f);
    for (int64_t j = t - pad; j < t; ++j) m[static_cast<size_t>(j)] = -INFINITY;
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
    ggml_backend_cpu_set_n_threads(cpu.get(), threads);
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(cpu.get(), graph);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char ** argv) {
    const std::vector<int> threads = orvel::bench::numbers<int>(argc > 1 ? argv[1] : "1,8");
    const std::vector<int> frames = orvel::bench::numbers<int>(argc > 2 ? argv[2] : "250,3000");
    const bool wide = transcribe::avx512f_supported();  // within TRANSCRIBE_KERNELS
    std::printf("attention, %lld heads of %lld, F32, tiled kernel %s\n", static_cast<long long>(kHeads),
                static_cast<long long>(kDim), wide ? "AVX-512" : transcribe::avx2_supported() ? "AVX2" : "portable");
    for (int n : threads) {
        // The peak of the vectors the kernel uses.
        const double peak = orvel::bench::fma_peak_gflops(n, wide);
        std::printf("\n%d threads: FMA peak %.0f GFLOP/s\n", n, peak);
        std::printf("frames   ggml flash ms  GF/s  /peak   tiled ms  GF/s  /peak   flash/tiled\n");
        for (int t : frames) {
            const double flops = 4.0 * kDim * kHeads * static_cast<double>(t) * t;
            const double theirs = seconds(n, t, false), ours = seconds(n, t, true);
            std::printf("%6d   %13.2f %5.0f %5.2f   %8.2f %5.0f %5.2f   %11.2f\n", t, theirs * 1e3,
                        flops / theirs / 1e9, flops / theirs / 1e9 / peak, ours * 1e3, flops / ours / 1e9,
                        flops / ours / 1e9 / peak, theirs / ours);
        }
    }
    return 0;
}
