// Parakeet recognition runs: the run slot (one-shot, or long-form on a model
// with a voice-activity head), the one-shot pass every path goes through,
// its decoding step, and the batch slot.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"

#include <cstdint>

namespace transcribe::parakeet {

struct MultitalkerPass;

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

// Features, encoder and decoder over one utterance into the session's result;
// a multitalker pass conditions the encoder on one speaker.
transcribe_status run_one_shot_inner(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                                     const transcribe_run_params & params, const MultitalkerPass * pass = nullptr);

// The head's decoder over T frames of d values, then the result. A batch
// index >= 0 names the utterance in the dump; a dump name replaces "dec.enc_out".
// Times stay within the clip's end_ms.
transcribe_status decode_and_populate(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params,
                                      const float * enc, int T, int d, int batch_index, const char * dump_name,
                                      int64_t end_ms);

// TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S in seconds: 120 when unset, and
// when its value is not a finite number >= 0 (with a warning).
double full_attention_limit_seconds();
// The samples past which a model with offline hyper-parameters runs them.
int64_t full_attention_limit_samples(const ParakeetHParams & hp, double seconds);

}  // namespace transcribe::parakeet
