// The Voxtral Realtime batch run: every clip's front end on its own worker,
// one encoder computation for the batch, the time conditioning for the
// offline delay, one prefill of the shared prompt for all streams of a
// multi-stream cache, then one step graph that advances every live stream by
// one position, each with its own audio row and its own end. Falls back to
// separate runs where the batched decoder cannot serve.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/internal.h"
#include "blocks/audio_lm/step_loop.h"
#include "transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

// The step graph's tensors; `audio` holds one audio row per stream.
using StepBuildBatched = causal_lm::StepBatchedIO;

// One stream of the step loop. An active stream feeds its last token at its
// position with audio row min(position, limit - 1) and stops at its limit or
// on the end token (not appended).
struct LoopStream {
    bool active = false;
    const float * audio = nullptr;  // `limit` rows of the decoder's width
    int32_t limit = 0;
    int32_t last = 0;
    int32_t position = 0;
    std::vector<int32_t> tokens;
};

// Greedy steps until every stream is done, over the first n_kv cache rows:
// TRANSCRIBE_OK, TRANSCRIBE_ERR_BACKEND when a step fails, TRANSCRIBE_ERR_ABORTED when the session's abort hook asks.
transcribe_status run_batch_step_loop(Session & session, const StepBuildBatched & graph, int32_t n_kv,
                                      int32_t end_token, int32_t hidden, std::vector<LoopStream> & streams);

// One result set per clip onto the session's batch results; the status of
// the batch as a whole. TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL session, sample array or count array, a
// negative count, a model without back ends or front end, or an open stream
// (the batch would replace the time conditioning it relies on). Separate runs
// when the decoder's flash switch is off, tensors are dumped or n is 1.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * counts, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::voxtral_realtime
