// Moonshine streaming on a batch of whole utterances decoded together:
// each utterance encoded and adapted in turn, then Moonshine's batched
// decoder over all of them. Taken off the CPU only (uses_step_graph), for
// more than one utterance and without tensor dumps.
#pragma once

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/internal.h"

namespace transcribe::moonshine_streaming {

// Whether a batch of `count` goes through run one utterance after another.
bool batch_runs_serially(const MoonshineStreamingModel & m, int count);
// One result set per utterance in input order; TRANSCRIBE_OK also when none could be encoded (each set then carries its
// status), TRANSCRIBE_ERR_ABORTED when aborted (no sets).
transcribe_status run_batch_together(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                     const float * const * samples, const int * n, int count);

}  // namespace transcribe::moonshine_streaming
