// The Granite Speech NAR run: the front end, the encoder with its BPE
// hypothesis, the projector and one decoder pass over the slotted
// hypothesis, each graph built and computed once.
#pragma once

#include "transcribe.h"

namespace transcribe::granite_nar {

// 0; 1 (arguments, no front end), 4 (no graph), 7 (memory), 8 (scheduler,
// compute), 11 (translation asked), 13 (aborted between stages), 17 (longer
// than the decoder's context), or the front end's status.
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

}  // namespace transcribe::granite_nar
