// The MOSS prompt: the prefix ids, the audio span with time markers (the
// digits of the elapsed seconds after every few seconds of audio tokens),
// then the suffix, which vocabulary terms rebuild around the instruction
// text when the file's instruction arrays agree with its suffix; and the
// load-time values that follow from them.
#pragma once

#include "arch/moss/hparams.h"
#include "base/internal.h"
#include "blocks/tokenizer.h"

#include <cstdint>
#include <vector>

namespace transcribe::moss {

// n audio entries with the markers between them; positions counted from
// the span's start.
void build_audio_span(const MossHParams & hp, int32_t n, std::vector<int32_t> & ids, std::vector<int64_t> & positions);

// Prefix, span, then `suffix` (the stored one when NULL).
void build_prompt_tokens(const MossHParams & hp, int32_t n, std::vector<int32_t> & ids,
                         std::vector<int64_t> & positions, const std::vector<int32_t> * suffix = nullptr);

// True when head + encode(instruction) + tail is the stored suffix.
bool supports_hotwords(const MossHParams & hp, const Tokenizer & tok);

// The suffix carrying the run's vocabulary terms fitted to `budget`: the
// stored one when there are none or none fit. `fitted` counts the kept
// tokens. A failing fit or encode returns its status.
transcribe_status prompt_suffix(const MossHParams & hp, const Tokenizer & tok, const transcribe_run_params * params,
                                int32_t budget, std::vector<int32_t> & suffix, int32_t & fitted);

// The longest audio whose span, prefix, suffix and the 256-token reserve fit
// the context; 0 for no limit.
int64_t max_audio_ms(const MossHParams & hp);

}  // namespace transcribe::moss
