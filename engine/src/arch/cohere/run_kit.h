// The pieces of a run that the families sharing these graphs do alike:
// cache and attention precision from the session mode, allocating and
// computing a graph on the session's scheduler with one error line, and
// reading the chosen token back.
#pragma once

#include "base/internal.h"
#include "base/session.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::cohere {

struct Precision {
    ggml_type encoder;  // the blocks' key/value cast (conformer.h)
    ggml_type cache;
};
Precision precision_of(int32_t mode);

int64_t now_us();

// 7 with the message when the scheduler cannot hold the graph.
transcribe_status allocate_graph(SessionCore & s, ggml_cgraph * graph, const char * family, int site,
                                 const char * message);
// 8 with the message (a %d for ggml's status) when the computation fails.
transcribe_status compute_graph(SessionCore & s, ggml_cgraph * graph, const char * message);

template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

int32_t read_token(const ggml_tensor * t);
// The lowest id among the largest values of the last row.
int32_t argmax_last_row(const ggml_tensor * logits);

}  // namespace transcribe::cohere
