// The class labels of a language-identification model: one code and one
// display name per classifier output, and extra spellings (aliases) that
// resolve to a code.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace transcribe {

struct LangidLabels {
    std::vector<std::string> codes;  // the class index is the position
    std::vector<std::string> names;  // parallel to codes
    std::map<std::string, int32_t> index;  // every code and every alias
};

// Checks and builds a table from the model file's lists; aliases are "alias=code". TRANSCRIBE_OK with out replaced, or
// TRANSCRIBE_ERR_GGUF with the first refusal logged under log_name and out unchanged. Comparisons are exact and
// case-sensitive.
transcribe_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                      const std::vector<std::string> & aliases, const char * log_name,
                                      LangidLabels & out);

}  // namespace transcribe
