// The Granite Speech run of one utterance.
#pragma once

#include "arch/granite_speech/granite_speech.h"

namespace transcribe::granite {

// Output tokens expected of n_audio audio tokens: 12 a second of audio, three
// times as many with word time tags.
int32_t granite_predicted_tokens(const GraniteModel & model, const transcribe_run_params * params, int32_t n_audio);

// Samples through the front end, the encoder and the projector into the
// session's audio embeddings, then the decoder.
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

}  // namespace transcribe::granite
