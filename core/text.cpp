#include "core/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace orvel::text {

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Length in bytes of the well-formed UTF-8 sequence at `at` and its code point, or 0 for a
// malformed, overlong or surrogate sequence.
std::size_t decode(std::string_view s, std::size_t at, char32_t & out) {
    const auto b = static_cast<std::uint8_t>(s[at]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto t = static_cast<std::uint8_t>(s[at + i]);
        if ((t >> 6) != 0x2) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return n;
}

// Calls `each(at, length, code point or nothing)` for every scalar value; an ill-formed byte
// is a unit of its own.
template <class F>
void scan(std::string_view s, F each) {
    for (std::size_t at = 0; at < s.size();) {
        char32_t c = 0;
        const std::size_t n = decode(s, at, c);
        each(at, n ? n : 1, n != 0, c);
        at += n ? n : 1;
    }
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    scan(text, [&](std::size_t at, std::size_t n, bool ok, char32_t c) {
        if (ok && white_space(c)) {
            if (at > begin) out.push_back(text.substr(begin, at - begin));
            begin = at + n;
        }
    });
    if (text.size() > begin) out.push_back(text.substr(begin));
    return out;
}

std::string_view trim(std::string_view text) { return trim(text, white_space); }

std::string_view trim(std::string_view text, bool (*cut)(char32_t)) {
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
        if (!ok || any) return;
        const auto code = static_cast<UChar32>(c);
        const auto category = u_charType(code);
        any = u_isUAlphabetic(code) || category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
              category == U_OTHER_NUMBER;
    });
    return any;
}

bool valid(std::string_view text) {
    bool all = true;
    scan(text, [&](std::size_t, std::size_t, bool ok, char32_t) { all = all && ok; });
    return all;
}

std::string repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    scan(text, [&](std::size_t at, std::size_t n, bool ok, char32_t) {
        out += ok ? text.substr(at, n) : replacement;
    });
    return out;
}

}  // namespace orvel::text
