// The Granite Speech decoder graphs: the shared decoder-only blocks with
// Granite's four multipliers (embeddings, attention scores, block branches,
// logits), the whole prompt with the audio embeddings between its prefix and
// suffix, and the one-token step with the argmax inside.
#pragma once

#include "arch/granite_speech/granite_speech.h"
#include "blocks/causal_lm.h"
#include "blocks/audio_lm/decoder.h"

#include <cstdint>

namespace transcribe::granite {

causal_lm::BlockParams decoder_params(const GraniteHParams & hp);

// Empty records, logged, for arguments that do not fit the prompt or the cache.
causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t_prompt, int32_t n_audio,
                                            int32_t prefix, int32_t suffix, bool flash, bool last_only = true);
causal_lm::StepGraph build_step_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash);

}  // namespace transcribe::granite
