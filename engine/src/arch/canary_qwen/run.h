// The Canary-Qwen one-utterance run: features, the encoder, the fixed chat
// prompt with one placeholder per audio token, one prefill and greedy
// steps, with a cache sized from the audio and an output budget of twelve
// tokens per second of it.
#pragma once

#include "arch/canary_qwen/canary_qwen.h"
#include "base/internal.h"
#include "blocks/audio_lm/decoder.h"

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

// The session's result of decoded ids (a trailing end token dropped): the
// text and its one segment over the samples.
void store_result(CanaryQwenSession & s, const Tokenizer & tok, std::vector<int32_t> ids, int32_t eos, int n_samples,
                  int32_t rate);

// TRANSCRIBE_OK, TRANSCRIBE_ERR_OUTPUT_TRUNCATED (truncated at the budget) or TRANSCRIBE_ERR_OUTPUT_REPETITION (stopped
// on repetition), each with the result; any other status leaves none.
transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

// The operations table's batch run: one result set per utterance in the session's list; serial (run per utterance) with
// the decoder's flash off, one utterance or dumping on. TRANSCRIBE_ERR_INVALID_ARGUMENT for missing arguments,
// TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY, TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_ABORTED for a failure of
// the batch (no sets then), else TRANSCRIBE_OK.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::canary_qwen
