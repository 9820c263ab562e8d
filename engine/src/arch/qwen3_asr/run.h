// The Qwen3-ASR one-utterance run: features, the two encoder passes, the
// chat prompt, one prefill and greedy steps, with a context sized from the
// audio and an output budget of twelve tokens per second of it.
#pragma once

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/internal.h"
#include "blocks/lm_decoder.h"

#include <cstdint>

namespace transcribe::qwen3_asr {

// Tokens the fixed prompt frames and the smallest output budget take.
inline constexpr int32_t k_min_budget = causal_lm::k_min_output_budget;

// The decoder context of a session: its n_ctx when set below the model's
// limit, else the limit.
int32_t decoder_context(const transcribe_session & session, const QwenAsrHParams & hp);

using causal_lm::output_budget;

// 0, 18 (truncated at the budget) or 19 (stopped on repetition), each with
// the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

}  // namespace transcribe::qwen3_asr
