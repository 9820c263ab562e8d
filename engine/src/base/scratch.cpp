/*
 * Each call to fresh_graph_context replaces the context, while the scheduler is created once and
 * afterwards only reset, so `backends` and `nodes` matter only on the call that creates it.
 */
#include "base/scratch.h"

namespace transcribe {

bool fresh_graph_context(SessionCore & session, size_t bytes) {
    session.graph_ctx.reset();  // first, so two contexts never live at once
    session.graph_ctx.reset(ggml_init(ggml_init_params{bytes, nullptr, true}));
    return session.graph_ctx != nullptr;
}

bool ready_scheduler(SessionCore & session, const std::vector<ggml_backend_t> & backends, int nodes) {
    if (session.sched == nullptr) {
        // ggml_backend_sched_new takes a non-const array, hence the copy.
        std::vector<ggml_backend_t> list = backends;
        session.sched =
            ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), static_cast<size_t>(nodes), false, true);
        if (session.sched == nullptr) return false;
    }
    ggml_backend_sched_reset(session.sched);
    return true;
}

}  // namespace transcribe
