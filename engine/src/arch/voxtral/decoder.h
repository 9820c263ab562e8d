// The Voxtral decoder graphs over the session's cache: the one-shot prefill
// that splices the audio vectors between the prompt's prefix and suffix
// embeddings, the prefill of one chunk of a long prompt, and the one-token
// step with the argmax inside.
#pragma once

#include "arch/voxtral/voxtral.h"
#include "base/internal.h"
#include "blocks/audio_lm/decoder.h"

namespace transcribe::voxtral {

// T prompt positions of which the n_audio after the first `prefix` are
// audio; with last_row_only only the last position goes through the last
// block's feed-forward. An empty record, with the reason logged, for
// arguments that do not add up or do not fit the cache.
causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                            const causal_lm::KvCache & cache, int32_t t, int32_t n_audio,
                                            int32_t prefix, int32_t suffix, bool use_flash, bool last_row_only);

// t_chunk positions (before text, audio vectors, after text) against the
// first max_n_kv cache rows; logits only when is_last.
causal_lm::ChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const VoxtralWeights & w,
                                                const VoxtralHParams & hp, const causal_lm::KvCache & cache,
                                                int32_t t_chunk, int32_t max_n_kv, int32_t before, int32_t audio,
                                                int32_t after, bool use_flash, bool is_last);

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t max_n_kv, bool use_flash);

}  // namespace transcribe::voxtral
