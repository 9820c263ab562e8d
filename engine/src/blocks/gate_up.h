// Packs each decoder block's feed-forward gate and up weights into one
// [hidden, 2 x intermediate] matrix (gate rows first), so the block makes one
// matrix product instead of two. Where the file maps gate and up side by side
// the packed tensor is laid over them, so no weight is held twice.
#pragma once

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
    PackedGateUpHandles() = default;
    ~PackedGateUpHandles() { free(); }
    PackedGateUpHandles(const PackedGateUpHandles &) = delete;
    PackedGateUpHandles & operator=(const PackedGateUpHandles &) = delete;

    void free();

    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Fills every entry's slot, aliasing where it can (never with
// TRANSCRIBE_NO_GATE_UP_ALIAS set) and copying into one buffer on `backend`
// otherwise; logs a summary under `tag`. 4 for bad input, 7 when memory runs
// out, 8 when an alias is refused. Slots filled before a failure keep their
// tensors; the handles start empty and must be freed after either outcome.
transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<GateUpEntry> & entries, PackedGateUpHandles & handles,
                               const char * tag);

}  // namespace transcribe::causal_lm
