// What the recognisers produce.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

// A recognised word: text without surrounding blanks (it may end with
// punctuation), start and end in milliseconds, end never before start.
struct Word {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const Word &) const = default;
};

}  // namespace orvel
