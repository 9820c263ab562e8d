// The run's vocabulary terms as a phrase-boost automaton for the transducer
// decoders, cached in the session and rebuilt only when the terms change.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"
#include "blocks/phrase_boost.h"

namespace transcribe::parakeet {

// Boost per matched token.
inline constexpr float kBoostWeight = 3.0f;

// The session's automaton for the run's terms, or null when nothing is
// boosted (no terms, a CTC head, a tokenizer that cannot encode them, or
// only unwritable terms). Valid until the next call on the session.
const PhraseBoost * vocabulary_boost(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params);

}  // namespace transcribe::parakeet
