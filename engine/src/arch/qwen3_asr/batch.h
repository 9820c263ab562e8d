// The Qwen3-ASR batch run's encoder: every utterance of the batch through one
// stem pass and one transformer graph padded to the longest utterance's
// chunks, each attending only to its own audio vectors.
#pragma once

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/internal.h"

#include <vector>

namespace transcribe::qwen3_asr {

// Utterance i's mel features (NULL: not encoded, its output left empty) with
// its timing; out[i] gets valid_tokens x output_dim floats, as `encode` would
// leave for it alone. TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status encode_batched(QwenAsrSession & s, const QwenAsrModel & m, const std::vector<const float *> & features,
                                 const std::vector<EncoderTiming> & timings, std::vector<std::vector<float>> & out);

}  // namespace transcribe::qwen3_asr
