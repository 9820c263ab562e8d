/*
 * Turns a delay into per-layer feed-forward scales: the delay becomes a vector of cosines and
 * sines, a one-off graph on the session's scheduler runs it through each layer's matrix pair, and
 * the host folds in the norm weights before the upload to the primary backend. The session owns
 * the result, and the stored delay is its cache key. Old scales are dropped before new ones are
 * allocated and failure paths drop what was half built, so after an error the session holds no
 * scales.
 */
#include "arch/voxtral_realtime/time_conditioning.h"

#include "arch/voxtral_realtime/graph_io.h"
#include "base/backend.h"
#include "base/graph.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>

namespace transcribe::voxtral_realtime {
namespace {

constexpr size_t kComputeMib = 16;
constexpr int kAllocSite = 3712;

// The tensor lives in ada_ctx and its data in ada_buffer, so the pointer goes with them; a null
// pointer makes the next compute_ada_scales start over.
void forget(Session & s) {
    s.ada_scales = nullptr;
    s.ada_ctx.reset();
    s.ada_buffer.reset();
    s.ada_delay = -1;
}

}  // namespace

std::vector<float> time_embedding(const std::vector<float> & inv_freq, int32_t delay, int32_t hidden) {
    std::vector<float> t(static_cast<size_t>(hidden), 0.0f);
    const size_t half = inv_freq.size();
    // Two frequencies, hidden 6 and delay 30 give cos(30 f0), cos(30 f1), sin(30 f0), sin(30 f1),
    // 0, 0. A pair whose sine would land past the end is left out whole.
    for (size_t i = 0; i < half && half + i < t.size(); ++i) {
        const double angle = static_cast<double>(delay) * static_cast<double>(inv_freq[i]);
        t[i] = static_cast<float>(std::cos(angle));
        t[half + i] = static_cast<float>(std::sin(angle));
    }
    return t;
}

transcribe_status compute_ada_scales(Session & s, const Model & m, int32_t delay) {
    if (s.ada_scales != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
    const HParams & hp = m.hparams;
    const Weights & w = m.weights;
    const int64_t h = hp.dec_hidden, layers = hp.dec_n_layers;
    const std::vector<float> t = time_embedding(read_floats(w.time_inv_freq), delay, hp.dec_hidden);

    forget(s);
    s.ada_ctx.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
    if (!s.ada_ctx)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral_realtime: ada-scale context allocation failed \u2014 out of memory.");
    ggml_tensor * scales = ggml_new_tensor_2d(s.ada_ctx.get(), GGML_TYPE_F32, h, layers);
    ggml_set_name(scales, "ada.scale_all");
    s.ada_buffer.reset(ggml_backend_alloc_ctx_tensors(s.ada_ctx.get(), m.primary_backend));
    if (!s.ada_buffer) {
        forget(s);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    ggml_context_ptr compute_ctx(ggml_init(ggml_init_params{kComputeMib << 20, nullptr, true}));
    if (!compute_ctx) {
        forget(s);
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral_realtime: ada-scale compute context allocation failed \u2014 out of memory.");
    }
    Graph g(compute_ctx.get());
    ggml_tensor * input = g.input(GGML_TYPE_F32, "ada.t", h);
    ggml_tensor * all = nullptr;
    for (const AdaPair & a : w.ada) {
        ggml_tensor * sl = g.matmul(a.linear_2, ggml_gelu_erf(g.ctx, g.matmul(a.linear_1, input)));
        sl = ggml_reshape_2d(g.ctx, sl, h, 1);
        // Grows by one column per layer, [h, 1], [h, 2] up to [h, L], so column l belongs to
        // w.ada[l].
        all = all == nullptr ? sl : ggml_concat(g.ctx, all, sl, 1);
    }
    // Marked as an output so that its memory is not reused before it is read back.
    ggml_set_output(all);
    ggml_cgraph * graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(graph, all);
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) {
        forget(s);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "voxtral_realtime", kAllocSite, -1)) {
        forget(s);
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral_realtime: ada-scale graph allocation failed \u2014 out of memory.");
    }
    // The compute context holds metadata only, so the input has no memory until the scheduler has
    // allocated the graph.
    ggml_backend_tensor_set(input, t.data(), 0, t.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) {
        forget(s);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Read before the reset, which gives up the graph's allocation.
    std::vector<float> host = read_floats(all);
    ggml_backend_sched_reset(s.sched);
    for (int64_t l = 0; l < layers; ++l) {
        const std::vector<float> norm = read_floats(w.decoder.blocks[static_cast<size_t>(l)].ffn_norm);
        for (int64_t j = 0; j < h; ++j) {
            float & v = host[static_cast<size_t>(l * h + j)];
            // Layer l starts at l * h; a raw scale of 0.25 with a norm weight of 2 becomes 1.25 *
            // 2 = 2.5.
            v = (1.0f + v) * norm[static_cast<size_t>(j)];
        }
    }
    ggml_backend_tensor_set(scales, host.data(), 0, host.size() * sizeof(float));
    s.ada_scales = scales;
    s.ada_delay = delay;
    ++s.ada_computed;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
