// The Voxtral one-utterance run: the chunked encoder, the transcription or
// instruction prompt, a prefill in one graph or in chunks, and greedy steps
// over a window that doubles as the answer grows, into one segment.
#pragma once

#include "arch/voxtral/voxtral.h"
#include "base/internal.h"

#include <cstdint>
#include <string>

namespace transcribe::voxtral {

// The decoded text as the session's one-segment result of n_samples: the
// full text trimmed, the raw text as it came.
void store_result(VoxtralSession & session, const std::string & raw, int n_samples, int32_t rate);

// TRANSCRIBE_OK, TRANSCRIBE_ERR_OUTPUT_TRUNCATED (truncated at the budget) or TRANSCRIBE_ERR_OUTPUT_REPETITION (stopped
// on repetition), each with the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

// Several utterances, one result set each: one encoder graph for all their
// chunks and the batched decoder, or one run each when the flash switches
// are off, there is one utterance, something is dumped, the task is an
// instruction or a prompt would need a chunked prefill.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::voxtral
