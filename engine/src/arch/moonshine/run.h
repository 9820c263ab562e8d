// Moonshine transcription: one utterance encoded, its cross keys and values
// cached, then greedy decoding from the start token to the end token or the
// position cap; batches one after another, or with one batched decoder.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "transcribe.h"

namespace transcribe::moonshine {

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

// Whether decoding reuses one step graph and batches decode together (GPU
// kinds) instead of building a one-token graph per step and running batch
// members one by one (unknown, CPU and accelerator kinds).
bool uses_step_graph(BackendKind kind);

// Tests only: take one path whatever the back end (automatic: the kind decides).
enum class StepPath { automatic, rebuilt, reusable };
void force_step_path(StepPath path);

}  // namespace transcribe::moonshine
