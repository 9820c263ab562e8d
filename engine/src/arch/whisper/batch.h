// Whisper batches: utterances that fit one window are decoded together as
// rows of one batched decoder (GPU kinds, decoder flash on, no dumps), each
// row through the single run's temperature schedule and quality checks;
// everything else runs through the single run one utterance after another.
// Results come back in input order in the session's per-utterance results.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

namespace transcribe::whisper {

transcribe_status whisper_run_batch(transcribe_session * session, const float * const * samples, const int * n,
                                    int count, const transcribe_run_params * params);

// Each utterance through the single run, in order; TRANSCRIBE_ERR_ABORTED when aborted.
transcribe_status whisper_run_batch_serial(transcribe_session * session, const float * const * samples, const int * n,
                                           int count, const transcribe_run_params * params);

}  // namespace transcribe::whisper
