// Text helpers over UTF-8 that follow Unicode White_Space, not just ASCII blanks; ill-formed
// sequences are read as common/utf8.h reads them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::text {

bool white_space(char32_t c);

// The text without White_Space at either end.
std::string_view trim(std::string_view text);
// The text without the characters `cut` holds for at either end; ill-formed bytes stay.
std::string_view trim(std::string_view text, bool (*cut)(char32_t));

// Whether the text holds a letter (Unicode Alphabetic) or a number of any kind.
bool has_alphanumeric(std::string_view text);

// The pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> words(std::string_view text);

// Number of Unicode scalar values, each ill-formed subpart counted as the U+FFFD that
// utf8::repaired puts in its place.
std::size_t chars(std::string_view text);

}  // namespace orvel::text
