// The shared ways a family's batch run leaves one result set per utterance
// in the session: slicing an encoded batch, running utterances one after
// another, and greedy decoding of all utterances through one decoder graph
// per step.
#pragma once

#include "base/internal.h"
#include "base/session.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe {

// Decodes utterance i from its slice of the batch's encoder output (i x stride floats in); each set gets an even share
// of the batch's mel and encode times. A failing decode is recorded in its set. TRANSCRIBE_ERR_ABORTED when aborted.
transcribe_status decode_batch_slices(transcribe_session & session, int n, const float * encoded, size_t stride,
                                      int64_t encode_us, int64_t mel_us,
                                      const std::function<transcribe_status(int, const float *)> & decode);

// Runs each utterance through `run` on a cleared session; the session reports truncation when any utterance ended with
// TRANSCRIBE_ERR_OUTPUT_TRUNCATED or TRANSCRIBE_ERR_OUTPUT_REPETITION. TRANSCRIBE_ERR_ABORTED when aborted.
transcribe_status run_batch_serial(transcribe_session & session, const float * const * pcm, const int32_t * n_samples,
                                   int n, const std::function<transcribe_status(const float *, int)> & run);

// The step graph's tensors, filled by the family's step callback.
struct EncDecStepIO {
    ggml_tensor * tokens = nullptr;         // input: int32 per stream
    ggml_tensor * positions = nullptr;      // input: int32 per stream
    ggml_tensor * positions_i64 = nullptr;  // input: int64 per stream
    ggml_tensor * kq_mask = nullptr;        // input: F16, one row of the mask width per stream
    ggml_tensor * argmax = nullptr;         // output: int32 chosen token per stream
    ggml_cgraph * graph = nullptr;
};

enum StopReason : uint8_t {
    STOP_END = 0,         // the end token, or inactive from the start
    STOP_BUDGET = 1,      // still running when the budget or capacity ran out
    STOP_REPETITION = 2,  // caught by the repetition guard
};

using EncDecStepBuilder = std::function<transcribe_status(int32_t width, EncDecStepIO & io)>;

// Advances every stream in lockstep through one graph per step. build_step makes (and allocates) the step graph for a
// mask width, TRANSCRIBE_ERR_OUT_OF_MEMORY when it does not fit; the mask starts at initial_width and doubles up to the
// capacity. The prompt (n_prompt tokens, at least 1 and below the capacity) is fed to all streams, then each gets at
// most budget new tokens, appended to its list.
transcribe_status run_batched_encdec_step_loop(transcribe_session & session, ggml_backend_sched_t sched,
                                               const EncDecStepBuilder & build_step,
                                               const std::vector<int32_t> & prompt, int32_t n_prompt,
                                               int32_t initial_width, int32_t budget, int32_t capacity,
                                               int32_t end_token, int32_t n_streams,
                                               const std::vector<uint8_t> & active,
                                               std::vector<std::vector<int32_t>> & out_tokens,
                                               int32_t * n_steps = nullptr,
                                               std::vector<uint8_t> * stop_reasons = nullptr);

}  // namespace transcribe
