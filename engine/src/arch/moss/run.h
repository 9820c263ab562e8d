// The MOSS one-utterance run: encode, lay out the prompt with time markers
// and hotwords, blend the audio into it, prefill (in chunks when long) and
// decode greedily, then install the transcript with speakers and times.
#pragma once

#include "arch/moss/moss.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::moss {

// Tokens a run may generate: 2 x T_enc + 128, at least 256, within the context.
int32_t output_budget(int32_t n_audio, int32_t ctx, int32_t prompt);

// The blend inputs: audio rows at the audio positions (zero elsewhere) and
// the keep value 0 there (1 elsewhere).
void build_injection(int32_t hidden, int32_t t, const std::vector<float> & audio,
                     const std::vector<int64_t> & positions, std::vector<float> & dense, std::vector<float> & keep);

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

// The operations table's batch run: one result set per utterance in the session's list, with no durations, every prompt
// ending in one suffix of the run's terms; serial (run per utterance) with the decoder's flash off, one utterance,
// dumping on, terms that do not fit beside some utterance, or a prompt longer than the prefill chunk.
// TRANSCRIBE_ERR_INVALID_ARGUMENT for missing arguments, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY,
// TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_ABORTED for a failure of the batch (no sets then), else TRANSCRIBE_OK.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::moss
