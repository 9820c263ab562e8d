// Parakeet recognition runs: the run and batch slots of the family's table.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"

namespace transcribe::parakeet {

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

}  // namespace transcribe::parakeet
