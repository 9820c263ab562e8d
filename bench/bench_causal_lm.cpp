// A 0.5B-class decoder-only text decoder (d 1024, 28 blocks, 16 query and 8
// key/value heads of 128, feed-forward 3072, per-head norms) on 8 threads:
// prefill tokens per second and one step's latency, each against the
// machine's matrix-product limit at the decoder's sizes measured in the same
// run (a prefill as a share of the matrix-matrix throughput, a step as a share
// of the matrix-vector one).
#include "blocks/causal_lm.h"
#include "blocks/kv_cache.h"
#include "matmul_limit.h"

#include <ggml-cpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace lm = transcribe::causal_lm;

constexpr int64_t kD = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kFf = 3072;
constexpr int kPrompt = 512, kContext = 1024, kSteps = 32, kThreads = 8;

double params_per_block() {
    return double(kD) * kHeads * kHeadDim * 2 + double(kD) * kKvHeads * kHeadDim * 2 + double(kD) * kFf * 3;
}

// Matrix products and attention of `tokens` new tokens over `context` positions.
double flops(int tokens, double context) {
    const double matrices = 2.0 * params_per_block() * tokens;
    const double attention = 2.0 * 2.0 * context * kHeads * kHeadDim * tokens;
    return kLayers * (matrices + attention);
}

struct Decoder {
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx{nullptr, ggml_free};
    ggml_backend_buffer_ptr buffer;
    std::vector<lm::BlockView> views;
};

Decoder make_decoder(ggml_backend_t backend, ggml_type wtype) {
    Decoder dec;
    dec.ctx.reset(ggml_init({ggml_tensor_overhead() * 16 * kLayers, nullptr, true}));
    ggml_context * w = dec.ctx.get();
    auto vec = [&](int64_t n) { return ggml_new_tensor_1d(w, GGML_TYPE_F32, n); };
    auto mat = [&](int64_t in, int64_t out) { return ggml_new_tensor_2d(w, wtype, in, out); };
    for (int64_t l = 0; l < kLayers; ++l)
        dec.views.push_back({vec(kD), vec(kD), mat(kD, kHeads * kHeadDim), mat(kD, kKvHeads * kHeadDim),
                             mat(kD, kKvHeads * kHeadDim), mat(kHeads * kHeadDim, kD), vec(kHeadDim), vec(kHeadDim),
                             mat(kD, 2 * kFf), mat(kFf, kD), nullptr});
    dec.buffer.reset(ggml_backend_alloc_ctx_tensors(w, backend));
    // Small deterministic values: the speed does not depend on them.
    std::vector<float> f(static_cast<size_t>(kD * 2 * kFf));
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>((i * 2654435761u) % 1000) / 20000.0f - 0.025f;
    std::vector<char> bytes;
    for (ggml_tensor * t = ggml_get_first_tensor(w); t; t = ggml_get_next_tensor(w, t)) {
        bytes.resize(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32)
            std::copy_n(f.begin(), ggml_nelements(t), reinterpret_cast<float *>(bytes.data()));
        else
            ggml_quantize_chunk(t->type, f.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    return dec;
}

lm::BlockParams block_params() {
    lm::BlockParams p;
    p.n_heads = kHeads;
    p.n_kv_heads = kKvHeads;
    p.head_dim = kHeadDim;
    p.rope_n_ctx_orig = 40960;
    p.rope_freq_base = 1000000.0f;
    return p;
}

// One graph of every block: the prompt when `step` is false, else one token
// after it. Returns the best wall time in seconds.
double time_graph(ggml_backend_t backend, const Decoder & dec, const lm::KvCache & cache, bool step, int repeats) {
    const int tokens = step ? 1 : kPrompt, n_kv = step ? kContext : kPrompt;
    ggml_context_ptr gctx(ggml_init({ggml_tensor_overhead() * 64 * kLayers + ggml_graph_overhead_custom(8192, false),
                                     nullptr, true}));
    ggml_context * ctx = gctx.get();
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, 8192, false);
    const transcribe::Graph g(ctx);
    ggml_tensor * x = g.input(GGML_TYPE_F32, "x", kD, tokens);
    ggml_tensor * positions = g.input(GGML_TYPE_I32, "positions", tokens);
    ggml_tensor * rows = g.input(GGML_TYPE_I64, "rows", tokens);
    ggml_tensor * mask = g.input(GGML_TYPE_F16, "mask", n_kv, tokens);
    ggml_tensor * h = x;
    lm::BlockOpts opts;
    opts.flash_attn = true;
    for (int l = 0; l < kLayers; ++l) {
        opts.last_only = l == kLayers - 1;
        h = step ? lm::block_step(g, graph, h, dec.views[static_cast<size_t>(l)], block_params(), cache, l, n_kv, mask,
                                  positions, rows, true)
                 : lm::block_prefill(g, graph, h, dec.views[static_cast<size_t>(l)], block_params(), cache, l, tokens,
                                     mask, positions, opts);
    }
    if (!h) return 0.0;
    ggml_build_forward_expand(graph, h);
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> galloc(
        ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)), ggml_gallocr_free);
    if (!ggml_gallocr_alloc_graph(galloc.get(), graph)) return 0.0;

    const std::vector<float> xs(static_cast<size_t>(kD * tokens), 0.1f);
    std::vector<int32_t> pos(static_cast<size_t>(tokens));
    for (int t = 0; t < tokens; ++t) pos[static_cast<size_t>(t)] = step ? kPrompt : t;
    const std::vector<int64_t> row(pos.begin(), pos.end());
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * tokens, ggml_fp32_to_fp16(-INFINITY));
    if (step)
        std::fill_n(m.begin(), kPrompt + 1, ggml_fp32_to_fp16(0.0f));
    else
        lm::fill_prefill_chunk_mask(m.data(), n_kv, tokens, 0);
    // The allocator may reuse an input's memory once read, so each run writes them again.
    const auto run = [&] {
        ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
        ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        if (step) ggml_backend_tensor_set(rows, row.data(), 0, row.size() * sizeof(int64_t));  // a prompt has no rows
        ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
        ggml_backend_graph_compute(backend, graph);
    };
    run();  // warm-up
    double best = 1e30;
    for (int rep = 0; rep < repeats; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), kThreads);
    std::printf("decoder d=%lld blocks=%lld heads=%lld/%lld head_dim=%lld ff=%lld (%.0f M parameters), prompt %d, "
                "context %d, %d threads\n",
                static_cast<long long>(kD), static_cast<long long>(kLayers), static_cast<long long>(kHeads),
                static_cast<long long>(kKvHeads), static_cast<long long>(kHeadDim), static_cast<long long>(kFf),
                params_per_block() * kLayers / 1e6, kPrompt, kContext, kThreads);
    std::printf("%-7s %12s %10s %10s %7s | %9s %9s %7s\n", "weights", "prefill t/s", "GF/s", "limit GF/s", "ratio",
                "step ms", "limit ms", "ratio");
    for (ggml_type wtype : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const Decoder dec = make_decoder(backend.get(), wtype);
        lm::KvCache cache;
        if (!lm::kv_init(cache, backend.get(), kContext, kKvHeads, kHeadDim, kLayers, lm::KV_F16)) return 1;
        // The limits: the decoder's largest product (d x 2 ff) over the prompt and over one token,
        // measured before and after so that a busy machine lowers neither side alone.
        double mm = orvel::bench::matmul_gflops(backend.get(), wtype, {kD, 2 * kFf}, kPrompt);
        double mv = orvel::bench::matmul_gflops(backend.get(), wtype, {kD, 2 * kFf}, 1);
        const double prefill_s = time_graph(backend.get(), dec, cache, false, 3);
        const double step_s = time_graph(backend.get(), dec, cache, true, kSteps);
        mm = std::max(mm, orvel::bench::matmul_gflops(backend.get(), wtype, {kD, 2 * kFf}, kPrompt));
        mv = std::max(mv, orvel::bench::matmul_gflops(backend.get(), wtype, {kD, 2 * kFf}, 1));
        if (prefill_s <= 0 || step_s <= 0) return 1;
        const double prefill_gflops = flops(kPrompt, kPrompt / 2.0) / prefill_s / 1e9;
        const double step_limit_s = flops(1, kPrompt + 1) / (mv * 1e9);
        std::printf("%-7s %12.0f %10.1f %10.1f %7.2f | %9.2f %9.2f %7.2f\n", ggml_type_name(wtype), kPrompt / prefill_s,
                    prefill_gflops, mm, prefill_gflops / mm, step_s * 1e3, step_limit_s * 1e3, step_limit_s / step_s);
    }
    return 0;
}
