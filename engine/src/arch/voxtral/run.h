// The Voxtral one-utterance run: the chunked encoder, the transcription or
// instruction prompt, a prefill in one graph or in chunks, and greedy steps
// over a window that doubles as the answer grows, into one segment.
#pragma once

#include "arch/voxtral/voxtral.h"
#include "base/internal.h"

#include <cstdint>

namespace transcribe::voxtral {

// The decoder context of a session: its n_ctx when set below the model's
// limit, else the limit.
int32_t decoder_context(const transcribe_session & session, const VoxtralHParams & hp);

// 0, 18 (truncated at the budget) or 19 (stopped on repetition), each with
// the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

}  // namespace transcribe::voxtral
