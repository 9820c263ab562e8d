// What the runs and the stream share around a graph: the session's next
// graph context, allocating and computing on its scheduler, the host-side
// inputs every decoder graph takes, and moving a tensor's values to and from
// the host.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

// A new graph context of mib MiB in place of the session's: TRANSCRIBE_OK, or TRANSCRIBE_ERR_OUT_OF_MEMORY with the
// out-of-memory message logged.
transcribe_status new_context(Session & session, size_t mib);

// The graph on the session's scheduler: TRANSCRIBE_OK, or TRANSCRIBE_ERR_OUT_OF_MEMORY with `oom` logged.
transcribe_status allocate(Session & session, ggml_cgraph * graph, int site, const char * oom);
// The graph at the session's thread count: TRANSCRIBE_OK, or TRANSCRIBE_ERR_BACKEND with `failure` logged.
transcribe_status compute(Session & session, ggml_cgraph * graph, const char * failure);

inline const ggml_fp16_t k_open = ggml_fp32_to_fp16(0.0f);
inline const ggml_fp16_t k_shut = ggml_fp32_to_fp16(-INFINITY);

// from, from + 1, ... (count values).
std::vector<int32_t> iota(int32_t from, int32_t count);
// t rows of t keys: row i sees keys 0..i.
std::vector<ggml_fp16_t> causal_mask(int32_t t);

template <class T>
void upload(ggml_tensor * t, const T * data, size_t count) {
    ggml_backend_tensor_set(t, data, 0, count * sizeof(T));
}

std::vector<float> read_floats(const ggml_tensor * t);

}  // namespace transcribe::voxtral_realtime
