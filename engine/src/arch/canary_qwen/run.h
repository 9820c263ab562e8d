// The Canary-Qwen one-utterance run: features, the encoder, the fixed chat
// prompt with one placeholder per audio token, one prefill and greedy
// steps, with a cache sized from the audio and an output budget of twelve
// tokens per second of it.
#pragma once

#include "arch/canary_qwen/canary_qwen.h"
#include "base/internal.h"
#include "blocks/lm_decoder.h"

#include <cstdint>

namespace transcribe::canary_qwen {

// T prompt positions, of which the t_audio after the first `prefix` are
// audio. An empty record, with the reason logged, for arguments that do not
// add up or do not fit the cache.
causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenWeights & w,
                                            const CanaryQwenHParams & hp, const causal_lm::KvCache & cache,
                                            int32_t n_prompt, int32_t t_audio, int32_t prefix, int32_t suffix,
                                            bool flash, bool last_only);

// One token over the first n_kv cache rows; an empty record on bad arguments.
causal_lm::StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash);

// The prompt: prefix, one placeholder per audio token, suffix.
std::vector<int32_t> prompt_ids(const CanaryQwenModel & model, int32_t n_audio);

// 0, 18 (truncated at the budget) or 19 (stopped on repetition), each with
// the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

}  // namespace transcribe::canary_qwen
