// The one result builder of every Parakeet recognition path: the raw tokens
// of a decoder become timed tokens, words at the SentencePiece word marker,
// one segment, the cleaned text and the raw text, trimmed to the timestamp
// granularity the run asked for.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"
#include "blocks/tokenizer.h"

#include <cstdint>
#include <string>

namespace transcribe::parakeet {

// Milliseconds per encoder frame: subsampling factor x hop / sample rate.
double frame_ms(const ParakeetHParams & hp);

// Fills the session's result from its raw tokens, every time held within the
// clip's end_ms (a last token's duration may reach past it); always 0. No kept
// token leaves the result empty (the has-result flag stays as the caller left it).
transcribe_status build_result_from_raw_tokens(ParakeetSession & s, const ParakeetModel & m,
                                               const transcribe_run_params & params, int64_t end_ms);

// The tokenizer's own strippable specials, and locale tags such as <en-US>.
bool is_strippable_special(const Tokenizer & tokenizer, int32_t id);

// Runs of spaces become one space; leading and trailing spaces go.
void normalize_transcript_whitespace(std::string & s);

// The requested granularity, automatic (or no parameters) meaning the model's.
int32_t resolve_timestamps(const transcribe_model & m, const transcribe_run_params * params);

// Drops what a granularity below token level does not report, then records
// the kind and the has-result flag.
void apply_granularity(transcribe_session & s, int32_t timestamps);

}  // namespace transcribe::parakeet
