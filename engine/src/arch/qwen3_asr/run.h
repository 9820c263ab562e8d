// The Qwen3-ASR one-utterance run: features, the two encoder passes, the
// chat prompt, one prefill and greedy steps, with a context sized from the
// audio and an output budget of twelve tokens per second of it.
#pragma once

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/internal.h"
#include "blocks/audio_lm/decoder.h"

#include <cstdint>

namespace transcribe::qwen3_asr {

// Tokens the fixed prompt frames and the smallest output budget take.
inline constexpr int32_t k_min_budget = causal_lm::k_min_output_budget;

using causal_lm::output_budget;

// The stem and the transformer over one utterance's features (its graph context and scheduler ready) into the session's
// encoder output: TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status encode(QwenAsrSession & s, const QwenAsrModel & m, const float * features,
                         const EncoderTiming & timing);

// The session's result of one utterance: texts, language and its one segment.
void store_result(QwenAsrSession & s, const ResultText & text, int n_samples, int32_t rate);

// TRANSCRIBE_OK, TRANSCRIBE_ERR_OUTPUT_TRUNCATED (truncated at the budget) or TRANSCRIBE_ERR_OUTPUT_REPETITION (stopped
// on repetition), each with the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

// The operations table's batch run: one result set per utterance in the session's list; serial (run per utterance) with
// the decoder's flash off, one utterance or dumping on. TRANSCRIBE_ERR_INVALID_ARGUMENT for missing arguments,
// TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for an unknown language, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY,
// TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_ABORTED for a failure of the batch (no sets then), else TRANSCRIBE_OK.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::qwen3_asr
