// A session's compute scratch for one graph: the context its nodes live in
// and the scheduler that runs it. Each family logs its own failure messages.
#pragma once

#include "base/internal.h"
#include "base/session.h"

#include <ggml-backend.h>

#include <cstddef>
#include <vector>

namespace transcribe {

// Frees the session's last graph context, then makes a no-allocation one
// with room for `bytes` of tensor metadata; false when it cannot be made.
bool fresh_graph_context(SessionCore & session, size_t bytes);

// The session's scheduler over the back ends (made on first use with room for
// `nodes` nodes, operation offload on), reset for a new graph; false when it
// cannot be made.
bool ready_scheduler(SessionCore & session, const std::vector<ggml_backend_t> & backends, int nodes);

}  // namespace transcribe
