// Granite Speech 5 CTC runs: the features and encoder of one clip or of a
// padded batch, greedy CTC with each token's probability, and the result:
// tokens, the raw and a whitespace-normalised text, one segment over the clip.
#pragma once

#include "arch/granite5_ctc/encoder.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "base/internal.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::granite5_ctc {

struct CtcToken {
    int32_t id;
    float p;
};

// Greedy collapse of T frames of V scores; each token with its softmax probability.
void ctc_greedy_collapse(const float * scores, int T, int V, int32_t blank, std::vector<CtcToken> & out);

// Fills the session's tokens, texts and (with any token) one segment from 0 to the duration.
void build_result(transcribe_session & session, const Tokenizer & tokenizer, const std::vector<CtcToken> & tokens,
                  int64_t duration_ms);

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

// run_batch with the batched encoder pass given, so a test can make it fail;
// a failing pass sends the batch through single runs.
using BatchEncoder = std::function<transcribe_status(Granite5CtcSession &, const Granite5CtcModel &, int32_t,
                                                     const std::vector<int32_t> &, EncoderBuild &)>;
transcribe_status run_batch_with(transcribe_session * session, const float * const * samples, const int * n, int count,
                                 const transcribe_run_params * params, const BatchEncoder & encode);

}  // namespace transcribe::granite5_ctc
