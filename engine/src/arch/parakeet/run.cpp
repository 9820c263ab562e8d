#include "arch/parakeet/run.h"

#include "base/log.h"

namespace transcribe::parakeet {

// The recognition passes come with the result builder; until then a loaded
// model answers runs plainly.
transcribe_status run(transcribe_session *, const float *, int, const transcribe_run_params *) {
    return log_error(TRANSCRIBE_ERR_NOT_IMPLEMENTED, "parakeet run: recognition is not built yet");
}

transcribe_status run_batch(transcribe_session *, const float * const *, const int *, int, const transcribe_run_params *) {
    return log_error(TRANSCRIBE_ERR_NOT_IMPLEMENTED, "parakeet run_batch: recognition is not built yet");
}

}  // namespace transcribe::parakeet
