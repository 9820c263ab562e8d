// SenseVoice runs: features on the host, the encoder graph with the four
// queries the run asks for, and greedy CTC decoding into the result.
#pragma once

#include "arch/sensevoice/sensevoice.h"
#include "base/internal.h"

#include <cstdint>

namespace transcribe::sensevoice {

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);
// One result set per utterance, in input order, in the session's results.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

// The language query of a run language: lang_auto for NULL, "", "auto" and
// any code the model has no query for.
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language);

// Greedy CTC over n_positions rows of vocab_size log-probabilities into the
// session's current result.
void decode_and_populate(SenseVoiceSession & session, const SenseVoiceModel & model,
                         const transcribe_run_params * params, const float * log_probs, int n_positions, int vocab_size,
                         const char * language, int n_samples);

}  // namespace transcribe::sensevoice
