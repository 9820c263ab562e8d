/*
 * Answers character-property questions through ICU and steps through UTF-8 one code point at a
 * time. `length` counts by calling `next` until the offset reaches the end.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvel::unicode {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    // Digits such as "5" are not Alphabetic, hence the category test that follows.
    if (u_isUAlphabetic(code)) return true;
    const auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

char32_t next(std::string_view text, std::size_t & i) {
    UChar32 c = 0;
    const auto length = static_cast<int32_t>(text.size());
    auto offset = static_cast<int32_t>(i);
    // U8_NEXT advances `offset` and yields a negative value for ill-formed input, so `c` must stay
    // signed until tested. `i` must be below the text's size.
    U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), offset, length, c);
    i = static_cast<std::size_t>(offset);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next(text, i);
    return count;
}

}  // namespace orvel::unicode
