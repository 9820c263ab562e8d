// The Granite Speech run of one utterance.
#pragma once

#include "arch/granite_speech/granite_speech.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite {

// Output tokens expected of n_audio audio tokens: 12 a second of audio, three
// times as many with word time tags.
int32_t granite_predicted_tokens(const GraniteModel & model, const transcribe_run_params * params, int32_t n_audio);

// Samples through the front end, the encoder and the projector into the
// session's audio embeddings, then the decoder.
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

// The decoded tokens (one trailing end token dropped) as the result of
// n_samples: word times and speaker turns read out, a transcript prefix put
// back in front of the raw text.
void store_result(GraniteSession & session, const GraniteModel & model, const transcribe_run_params * params,
                  std::vector<int32_t> & tokens, int n_samples);

// Several utterances, one result set each: the batched decoder when the
// session's decoder flash switch is on, there are two or more and nothing is
// dumped, else one run each.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::granite
