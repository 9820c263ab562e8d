// UTF-8 text helpers that follow Unicode White_Space, not just ASCII blanks.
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

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t chars(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view text);

// The text with every ill-formed byte replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace orvel::text
