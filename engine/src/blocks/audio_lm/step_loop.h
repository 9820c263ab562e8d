// Greedy decoding of several streams at once after their prompts were
// prefilled: every step feeds one token per stream through one prebuilt graph
// (the family's batched decoder blocks ending in an argmax), appends each live
// stream's next token to its list and stops each stream on the end token, the
// repetition guard, its token budget or the cache's capacity.
#pragma once

#include "base/internal.h"
#include "base/session.h"
#include "blocks/batch_run.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::causal_lm {

// The family's step graph and its tensors.
struct StepBatchedIO {
    ggml_tensor * tokens = nullptr;     // input: int32 per stream
    ggml_tensor * positions = nullptr;  // input: int32 per stream
    ggml_tensor * rows = nullptr;       // input: int64 per stream, the cache row written
    ggml_tensor * mask = nullptr;       // input: F16, max_kv values per stream
    ggml_tensor * audio = nullptr;      // input: F32 row per stream, where the family adds one
    ggml_tensor * next = nullptr;       // output: int32 per stream
    ggml_cgraph * graph = nullptr;
};

struct StepBatchedState {
    std::vector<uint8_t> active;    // 0: the stream is not decoded
    std::vector<int32_t> first;     // each stream's first token, usually the prefill's greedy choice
    std::vector<int32_t> position;  // where that token goes
};

struct StepLoopStats {
    int32_t steps = 0;
    int64_t elapsed_us = 0;
};

// Decodes until every stream is done (the graph is computed at least once).
// A stream's list receives its tokens, the end token included; a stream still
// going at its budget or at max_kv is trimmed of a repeating tail. Stop
// reasons (when asked) are those of batch_run.h. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_BACKEND when a step fails; TRANSCRIBE_ERR_ABORTED when the
// session's abort hook asks (neither writes stats or reasons);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for tensors or lists that do not hold
// n_streams.
transcribe_status run_batched_step_loop(SessionCore & session, ggml_backend_sched_t sched, const StepBatchedIO & io,
                                        int32_t n_streams, int32_t max_kv, int32_t end_token, int32_t budget,
                                        const StepBatchedState & state, std::vector<std::vector<int32_t>> & tokens,
                                        StepLoopStats * stats = nullptr, std::vector<uint8_t> * stop_reasons = nullptr);

}  // namespace transcribe::causal_lm
