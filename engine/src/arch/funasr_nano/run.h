// The FunASR-Nano one-utterance run: filter-bank features, the encoder and
// the adaptor, the chat prompt with its hotwords, one prefill with the audio
// spliced in and greedy steps, with a cache sized from the need and an
// output budget of twelve tokens per second of audio.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::funasr_nano {

// TRANSCRIBE_OK, TRANSCRIBE_ERR_OUTPUT_TRUNCATED (truncated at the budget) or TRANSCRIBE_ERR_OUTPUT_REPETITION (stopped
// on repetition), each with the result; any other status leaves none. The encoder over the session's features (t
// frames) into its encoder output, and the adaptor over that into its adaptor output: TRANSCRIBE_OK,
// TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status encode(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t t);
transcribe_status adapt(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t t);

// TRANSCRIBE_OK, or TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for a language that spells a chat marker.
transcribe_status check_language(const Tokenizer & tok, const char * language);

// The session's result of decoded ids (a trailing end token dropped): the
// text and its one segment over the samples.
void store_result(FunAsrNanoSession & s, std::vector<int32_t> tokens, int32_t eos, const Tokenizer & tok,
                  int n_samples, int32_t rate);

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params);

// The operations table's batch run: one result set per utterance in the session's list; serial (run per utterance) with
// the decoder's flash off, one utterance, dumping on, a language refused, or hotwords that do not fit beside some
// utterance. TRANSCRIBE_ERR_INVALID_ARGUMENT for missing arguments, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY,
// TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_ABORTED for a failure of the batch (no sets then), else TRANSCRIBE_OK.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params);

}  // namespace transcribe::funasr_nano
