// The Granite Speech NAR run: the front end, the encoder with its BPE
// hypothesis, the projector and one decoder pass over the slotted
// hypothesis, each graph built and computed once.
#pragma once

#include "transcribe.h"

namespace transcribe::granite_nar {

// TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT (arguments, no front end), TRANSCRIBE_ERR_GGUF (no graph),
// TRANSCRIBE_ERR_OUT_OF_MEMORY (memory), TRANSCRIBE_ERR_BACKEND (scheduler, compute), TRANSCRIBE_ERR_UNSUPPORTED_TASK
// (translation asked), TRANSCRIBE_ERR_ABORTED (aborted between stages), TRANSCRIBE_ERR_AUDIO_TOO_LONG (longer than the
// decoder's context), or the front end's status.
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

}  // namespace transcribe::granite_nar
