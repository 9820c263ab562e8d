// What the runs and the stream share around a graph: the session's next
// graph context, and moving a tensor's values to and from the host.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <vector>

namespace transcribe::voxtral_realtime {

// A new graph context of mib MiB in place of the session's: 0, or 7 with the
// out-of-memory message logged.
transcribe_status new_context(Session & session, size_t mib);

template <class T>
void upload(ggml_tensor * t, const T * data, size_t count) {
    ggml_backend_tensor_set(t, data, 0, count * sizeof(T));
}

std::vector<float> read_floats(const ggml_tensor * t);

}  // namespace transcribe::voxtral_realtime
