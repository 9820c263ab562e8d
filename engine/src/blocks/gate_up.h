// Packs each decoder block's feed-forward gate and up weights into one
// [hidden, 2 x intermediate] matrix (gate rows first), so the block makes one
// matrix product instead of two. Where the file maps gate and up side by side
// the packed tensor is laid over them, so no weight is held twice.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::causal_lm {

struct GateUpEntry {
    ggml_tensor * gate;     // [hidden, intermediate]
    ggml_tensor * up;       // [hidden, intermediate], the same type
    ggml_tensor ** packed;  // receives [hidden, 2 x intermediate]
};

// The context and the buffer of the packed tensors that are copies.
struct PackedGateUpHandles {
    void free();

    ggml_context_ptr ctx;
    SafeBufferPtr buffer;  // declared last: freed before the context
};

// Fills every entry's slot, aliasing where it can (never with TRANSCRIBE_NO_GATE_UP_ALIAS set) and copying into one
// buffer on `backend` otherwise; logs a summary under `tag`. TRANSCRIBE_ERR_GGUF for bad input,
// TRANSCRIBE_ERR_OUT_OF_MEMORY when memory runs out, TRANSCRIBE_ERR_BACKEND when an alias is refused. Slots filled
// before a failure keep their tensors; the handles start empty and must be freed after either outcome.
transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<GateUpEntry> & entries, PackedGateUpHandles & handles,
                               const char * tag);

}  // namespace transcribe::causal_lm
