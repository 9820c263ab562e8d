/*
 * Maps a session's precision mode to tensor types, takes one graph through allocation and then
 * computation on the session's scheduler, and copies token ids or logits back to host memory.
 */
#include "arch/cohere/run_kit.h"

#include "base/backend.h"
#include "base/log.h"
#include "blocks/conformer.h"

#include <algorithm>
#include <chrono>

namespace transcribe::cohere {

Precision precision_of(int32_t mode) {
    if (mode == TRANSCRIBE_PRECISION_F16) return {GGML_TYPE_F16, GGML_TYPE_F16};
    if (mode == TRANSCRIBE_PRECISION_F32) return {GGML_TYPE_F32, GGML_TYPE_F32};
    // Any other mode leaves the encoder cast automatic but still fixes the cache at F16.
    return {static_cast<ggml_type>(conformer::kKvCastAuto), GGML_TYPE_F16};
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

transcribe_status allocate_graph(SessionCore & s, ggml_cgraph * graph, const char * family, int site,
                                 const char * message) {
    // The reset drops the scheduler's previous allocation, so results of an earlier graph must be
    // read back before this call.
    ggml_backend_sched_reset(s.sched);
    if (alloc_sched_graph(s.sched, graph, family, site, -1)) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", message);
}

transcribe_status compute_graph(SessionCore & s, ggml_cgraph * graph, const char * message) {
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
    if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_BACKEND, message, static_cast<int>(st));
}

int32_t read_token(const ggml_tensor * t) {
    int32_t id = 0;
    ggml_backend_tensor_get(t, &id, 0, sizeof id);
    return id;
}

int32_t argmax_last_row(const ggml_tensor * logits) {
    const int64_t v = logits->ne[0], n = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(v));
    // Rows lie nb[1] bytes apart, so the last of n starts at (n - 1) * nb[1]; the copy expects
    // 32-bit floats and at least one row.
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(n - 1) * logits->nb[1], row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

}  // namespace transcribe::cohere
