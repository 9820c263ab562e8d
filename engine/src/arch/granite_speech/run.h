// The Granite Speech run of one utterance.
#pragma once

#include "arch/granite_speech/granite_speech.h"

namespace transcribe::granite {

// Samples through the front end, the encoder and the projector into the
// session's audio embeddings, then the decoder.
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

}  // namespace transcribe::granite
