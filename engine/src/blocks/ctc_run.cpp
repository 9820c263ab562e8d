/*
 * Takes one encoder graph from construction to its measured compute time, and lays a batch's
 * utterances out as one padded block of floats. encoder_pass works on the session's graph context
 * and scheduler in a fixed order and returns at the first step that fails. copy_out brings a
 * result tensor to the host, and Inputs::pack builds the block from rows of unequal length.
 */
#include "blocks/ctc_run.h"

#include "base/backend.h"
#include "base/log.h"
#include "base/scratch.h"

#include <algorithm>

namespace transcribe::ctc {

transcribe_status encoder_pass(SessionCore & session, const std::vector<ggml_backend_t> & backends,
                               const PassSize & size, const PassTexts & texts,
                               const std::function<ggml_cgraph *(ggml_context *, transcribe_status &)> & build,
                               const std::function<transcribe_status()> & upload) {
    if (!fresh_graph_context(session, size.graph_bytes))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: compute context allocation failed \u2014 out of memory. %s",
                         texts.who, texts.advice);
    // A build that returns null must also set this status: it starts as OK and is returned as it
    // stands.
    transcribe_status built = TRANSCRIBE_OK;
    ggml_cgraph * graph = build(session.graph_ctx.get(), built);
    if (graph == nullptr) return built;
    if (!ready_scheduler(session, backends, size.nodes))
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s: ggml_backend_sched_new failed", texts.who);
    if (!alloc_sched_graph(session.sched, graph, size.tag, size.site, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: encoder graph allocation failed \u2014 out of memory. %s",
                         texts.who, texts.advice);
    // Uploading waits for the allocation, since the graph's input tensors have no memory to write
    // to before it.
    if (const transcribe_status st = upload(); st != TRANSCRIBE_OK) return st;
    configure_sched_n_threads(session.sched, session.n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(session.sched, graph); st != GGML_STATUS_SUCCESS) {
        if (!texts.with_status) return log_error(TRANSCRIBE_ERR_BACKEND, "%s", texts.compute_failure);
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s (%d)", texts.compute_failure, static_cast<int>(st));
    }
    session.encode_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

void copy_out(const ggml_tensor * tensor, std::vector<float> & out) {
    out.resize(static_cast<size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
}

int32_t Inputs::longest() const { return frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end()); }

bool Inputs::padded() const {
    const int32_t most = longest();
    return std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f < most; });
}

void Inputs::pack(size_t width, std::vector<float> & out) const {
    const size_t stride = static_cast<size_t>(longest()) * width;
    // Clears whatever an earlier batch left in out. With width 80 and utterances of 2 and 3 frames
    // the stride is 240, so the first one ends in 80 zeros. Each utterance's rows must fit its
    // stride.
    out.assign(rows.size() * stride, 0.0f);
    for (size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), out.begin() + i * stride);
}

}  // namespace transcribe::ctc
