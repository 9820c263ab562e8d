// User-supplied prompting text (vocabulary terms, context prompt, transcript
// prefix): collecting the terms, refusing text that spells out a control
// token, encoding, and fitting terms plus context into a token budget.
// Stateless; safe on any thread that may read the tokenizer.
#pragma once

#include "base/internal.h"
#include "blocks/tokenizer.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::prompting {

// How a family writes its terms: before the first, between two, after the last.
struct TermsFormat {
    std::string before;
    std::string between;
    std::string after;
};

struct FittedPrompt {
    std::vector<int32_t> term_ids;
    std::vector<int32_t> context_ids;
    uint64_t n_terms = 0;  // leading terms kept
    std::string terms_text;
};

// The run's vocabulary entries in order, without NULL and empty ones.
std::vector<std::string> terms(const transcribe_run_params * params);
std::string strip(const std::string & text);
// TRANSCRIBE_ERR_INVALID_ARGUMENT (logged) when the text, as written or as the tokenizer would spell it, holds a
// control token; else TRANSCRIBE_OK. The label names the field in the log line.
transcribe_status check_plain_text(const Tokenizer & tokenizer, const std::string & text, const char * label);
// check_plain_text, then Tokenizer::encode (an empty text gives no ids).
transcribe_status encode_plain(const Tokenizer & tokenizer, const std::string & text, std::vector<int32_t> & ids,
                               const char * label);
// Drops whole terms from the end and context tokens from the front until both
// fit the budget (a negative budget counts as 0); a drop is logged as a warning.
transcribe_status fit_terms_and_context(const Tokenizer & tokenizer, const std::vector<std::string> & terms,
                                        const TermsFormat & format, const std::string & context, int32_t budget,
                                        const char * label, FittedPrompt & out);

}  // namespace transcribe::prompting
