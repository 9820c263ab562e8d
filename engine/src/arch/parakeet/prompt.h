// Prompt conditioning of prompt-capable Parakeet models: a run's language
// picks a prompt id, one-hot on every encoder frame, and the dictionary's
// locales that share a declared language's prompt are accepted as aliases.
#pragma once

#include "arch/parakeet/hparams.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// The prompt of a language (byte-exact), or for a null or empty one the
// automatic prompt, else the first locale's; -1 when none applies.
int32_t resolve_prompt_id(const ParakeetHParams & hp, const char * language);

// B x T x P values, utterance-major, then frame, then prompt: 1 at each
// utterance's id (ids[b], or ids[0] past the list). False for an empty list
// or an id outside [0, P), with the utterances before it filled.
bool fill_prompt_one_hot(std::vector<float> & out, int prompts, int frames, int utterances,
                         const std::vector<int32_t> & ids);

// Dictionary locales whose prompt a declared language (or the automatic
// prompt) already selects, and that are not declared themselves.
std::vector<std::string> prompt_language_aliases(const ParakeetHParams & hp, const transcribe_capabilities & caps);

}  // namespace transcribe::parakeet
