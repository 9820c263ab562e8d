// Moonshine transcription: one utterance encoded, its cross keys and values
// cached, then greedy decoding from the start token to the end token or the
// position cap; batches one after another, or with one batched decoder.
// Which decoding a run takes is uses_step_graph's choice (base/backend.h).
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "transcribe.h"

namespace transcribe::moonshine {

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

}  // namespace transcribe::moonshine
