// The few Unicode character properties the transcript code needs, on UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvel::unicode {

bool is_white_space(char32_t c);
// Alphabetic, or a number of any kind (decimal, letter or other).
bool is_alphanumeric(char32_t c);

// Decodes the code point at text[i] and moves i past it; a malformed byte reads as U+FFFD.
char32_t next(std::string_view text, std::size_t & i);

// Number of code points.
std::size_t length(std::string_view text);

// The text without leading and trailing characters for which `is_cut` holds.
template <class Predicate>
std::string_view trim(std::string_view text, Predicate is_cut) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t i = begin;
        if (!is_cut(next(text, i))) break;
        begin = i;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();)
        if (!is_cut(next(text, i))) end = i;
    return text.substr(begin, end - begin);
}

}  // namespace orvel::unicode
