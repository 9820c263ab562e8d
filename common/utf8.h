// UTF-8 reading and repair with one rule for every layer above the engine: an ill-formed
// sequence reads as one U+FFFD per maximal subpart (the Unicode recommendation, which ICU's
// U8_NEXT implements), so "\xE2\x82A" repairs to U+FFFD "A" wherever it is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// The scalar value at `at`, moving `at` past it; nothing for an ill-formed sequence, which
// `at` then passes as one maximal subpart. `at` must be inside the text.
std::optional<char32_t> next(std::string_view text, std::size_t & at);

// As next, with U+FFFD for an ill-formed sequence.
char32_t next_or_replacement(std::string_view text, std::size_t & at);

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view text);

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string repaired(std::string_view text);

// Writes the UTF-8 form of a scalar value at `out` (room for 4 bytes) and returns its length.
// Inline: search folding writes every character through it.
inline std::size_t encode(char32_t c, char * out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

inline void append(std::string & out, char32_t c) {
    char bytes[4];
    out.append(bytes, encode(c, bytes));
}

}  // namespace orvel::utf8
