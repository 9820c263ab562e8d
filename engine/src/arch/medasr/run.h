// MedASR runs: features, the encoder over one clip or a padded batch, greedy
// CTC on the host and the result: tokens timed by the encoder's frame
// length, a raw and a full text.
#pragma once

#include "arch/medasr/medasr.h"
#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::medasr {

// Greedy CTC over T frames of V scores into parallel lists of ids and the
// frames they start at; classes 1, 2 and 3 are never emitted but still end a run.
void decode_ctc_greedy(const float * scores, int V, int T, int32_t blank, std::vector<int32_t> & ids,
                       std::vector<int32_t> & frames);

// The session's result from the first T frames of scores: raw text, the full
// text without one leading space, and tokens one encoder frame long.
void build_result(MedAsrSession & session, const MedAsrModel & model, const float * scores, int T);

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

}  // namespace transcribe::medasr
