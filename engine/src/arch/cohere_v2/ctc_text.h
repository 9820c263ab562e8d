// The words of a transcript that receive times, each with the label sequence
// of the CTC timestamp head that the forced alignment must find: tokens
// grouped into words, each word reduced to its lower-case, punctuation-free
// form and mapped through stt.cohere_v2.ctc.token_to_label.
#pragma once

#include "arch/cohere_v2/text_processor.h"
#include "base/internal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::cohere_v2 {

struct CtcWord {
    std::string text;             // as decoded from the word's own tokens
    std::vector<int32_t> labels;  // of its normalised form; may be empty
};

// The words in order; `foreign` is set when a normalised word holds a token of
// label -2 (no label representation).
void map_to_ctc_labels(const TextProcessor & text, std::string_view transcript, std::string_view language,
                       std::vector<CtcWord> & words, bool & foreign);

// NFKC, case folding, punctuation and symbols dropped (a point kept between
// digits or in a language written without spaces), whitespace runs as one
// space, stripped; spaces removed for "ja" and "zh" (or when not
// language-aware).
std::string normalize_ctc_text(std::string_view text, bool language_aware, std::string_view language);

}  // namespace transcribe::cohere_v2
