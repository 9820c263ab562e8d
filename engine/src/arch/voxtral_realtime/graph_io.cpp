/*
 * Wraps the ggml scheduler steps that a run repeats for its graphs, plus host-side helpers for
 * inputs and results. The usual order is new_context, build a graph in that context, allocate,
 * upload the inputs, compute, then read_floats. Each step acts on the session's single context and
 * scheduler, so results must be read back before the next graph is set up.
 */
#include "arch/voxtral_realtime/graph_io.h"

#include "base/backend.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/audio_lm/model.h"

#include <algorithm>

namespace transcribe::voxtral_realtime {

transcribe_status new_context(Session & s, size_t mib) {
    if (audio_lm::reset_compute_ctx(s, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "voxtral_realtime: compute context allocation failed \u2014 out of memory.");
}

transcribe_status allocate(Session & s, ggml_cgraph * graph, int site, const char * oom) {
    // Drops the previous graph's allocation first, so tensors from an earlier graph on this
    // scheduler must no longer be read.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "voxtral_realtime", site, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", oom);
    return TRANSCRIBE_OK;
}

transcribe_status compute(Session & s, ggml_cgraph * graph, const char * failure) {
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s", failure);
    return TRANSCRIBE_OK;
}

std::vector<int32_t> iota(int32_t from, int32_t count) {
    std::vector<int32_t> v(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

std::vector<ggml_fp16_t> causal_mask(int32_t t) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t), k_shut);
    // Row i starts at i * t and opens i + 1 entries: for t = 3 the rows open 1, 2 and 3 keys.
    for (int32_t i = 0; i < t; ++i) std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * t, i + 1, k_open);
    return mask;
}

std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

}  // namespace transcribe::voxtral_realtime
