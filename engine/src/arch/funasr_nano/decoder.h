// The FunASR-Nano decoder graphs: the prefill that splices the audio rows
// into the placeholder positions of the prompt, and the single-token step
// with the argmax inside, over the session's cache.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "base/internal.h"
#include "blocks/audio_lm/decoder.h"

namespace transcribe::funasr_nano {

// The spliced prompt of shape.tokens positions; an empty record, with the
// reason logged, for lengths that do not add up or do not fit the cache.
causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const FunAsrNanoWeights & w,
                                            const FunAsrNanoHParams & hp, const causal_lm::KvCache & cache,
                                            const causal_lm::PrefillShape & shape);

// One token over the first n_kv cache rows; an empty record on bad arguments.
causal_lm::StepGraph build_step_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash);

}  // namespace transcribe::funasr_nano
