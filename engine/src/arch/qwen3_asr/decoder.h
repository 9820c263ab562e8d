// The Qwen3-ASR decoder graphs: the prefill that splices the encoder's
// vectors between the prompt's prefix and suffix embeddings, and the
// single-token step with the argmax inside, over the session's cache.
#pragma once

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/internal.h"
#include "blocks/audio_lm/decoder.h"

namespace transcribe::qwen3_asr {

struct PrefillOptions {
    bool flash = true;
    bool last_only = true;  // only the last position through the last block's feed-forward
};

// T prompt positions of which the t_enc after the first `prefix` are audio.
// An empty record, with the reason logged, for arguments that do not add up
// or do not fit the cache.
causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t, int32_t t_enc,
                                            int32_t prefix, int32_t suffix, const PrefillOptions & options);

// One token over the first n_kv cache rows; an empty record on bad arguments.
causal_lm::StepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash);

}  // namespace transcribe::qwen3_asr
