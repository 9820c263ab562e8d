// The FunASR-Nano one-utterance run: filter-bank features, the encoder and
// the adaptor, the chat prompt with its hotwords, one prefill with the audio
// spliced in and greedy steps, with a cache sized from the need and an
// output budget of twelve tokens per second of audio.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "base/internal.h"

#include <cstdint>

namespace transcribe::funasr_nano {

// The decoder context of a session: its n_ctx when set below the model's
// limit, else the limit.
int32_t decoder_context(const transcribe_session & session, const FunAsrNanoHParams & hp);

// 0, 18 (truncated at the budget) or 19 (stopped on repetition), each with
// the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

}  // namespace transcribe::funasr_nano
