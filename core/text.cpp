/*
 * Splits, trims, counts and classifies UTF-8 text in single forward passes. `scan` decodes and
 * hands each unit's byte offset and length to a lambda, so cuts fall on character boundaries. The
 * returned views point into the caller's buffer and must not outlive it.
 */
#include "core/text.h"

#include "common/utf8.h"

#include <unicode/uchar.h>

namespace orvel::text {

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Calls `each(at, length, well-formed, code point)` for every scalar value; an ill-formed
// sequence is one unit per maximal subpart, as utf8::repaired replaces it.
template <class F>
void scan(std::string_view s, F each) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t from = at;
        // `utf8::next` moves `at`, the loop's only step. A genuine U+FFFD in the text arrives with
        // the flag true, so only the flag tells it from ill-formed bytes.
        const auto c = utf8::next(s, at);
        each(from, at - from, c.has_value(), c.value_or(utf8::replacement));
    }
}

}  // namespace

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    scan(text, [&](std::size_t at, std::size_t n, bool ok, char32_t c) {
        if (ok && white_space(c)) {
            // For "a  b" the blank at 1 yields "a" and sets `begin` to 2; the blank at 2 equals
            // `begin`, so no empty piece is stored.
            if (at > begin) out.push_back(text.substr(begin, at - begin));
            begin = at + n;
        }
    });
    if (text.size() > begin) out.push_back(text.substr(begin));
    return out;
}

std::string_view trim(std::string_view text) { return trim(text, white_space); }

std::string_view trim(std::string_view text, bool (*cut)(char32_t)) {
    // `first == text.size()` means nothing kept yet, since no unit starts there. " a b " ends with
    // first 1 and last 4, giving "a b".
    std::size_t first = text.size(), last = 0;
    scan(text, [&](std::size_t at, std::size_t n, bool ok, char32_t c) {
        if (ok && cut(c)) return;
        if (first == text.size()) first = at;
        last = at + n;
    });
    return first == text.size() ? std::string_view{} : text.substr(first, last - first);
}

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    scan(text, [&](std::size_t, std::size_t, bool, char32_t) { ++count; });
    return count;
}

bool has_alphanumeric(std::string_view text) {
    bool any = false;
    scan(text, [&](std::size_t, std::size_t, bool ok, char32_t c) {
        // `scan` cannot stop early, so later units are skipped here once one matches.
        if (!ok || any) return;
        const auto code = static_cast<UChar32>(c);
        const auto category = u_charType(code);
        any = u_isUAlphabetic(code) || category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
              category == U_OTHER_NUMBER;
    });
    return any;
}

}  // namespace orvel::text
