#include "core/text.h"

#include <cstdint>

namespace orvel::text {

namespace {

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length in bytes of the UTF-8 sequence at `at`, and its code point; a malformed byte is one
// unit that is never white space.
std::size_t decode(std::string_view s, std::size_t at, char32_t & out) {
    const auto b = static_cast<std::uint8_t>(s[at]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > s.size()) {
        out = 0xFFFD;
        return 1;
    }
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto t = static_cast<std::uint8_t>(s[at + i]);
        if ((t >> 6) != 0x2) {
            out = 0xFFFD;
            return 1;
        }
        c = (c << 6) | (t & 0x3F);
    }
    out = c;
    return n;
}

}  // namespace

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c;
        const std::size_t n = decode(text, at, c);
        if (white(c)) {
            if (at > begin) out.push_back(text.substr(begin, at - begin));
            begin = at + n;
        }
        at += n;
    }
    if (text.size() > begin) out.push_back(text.substr(begin));
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t first = text.size(), last = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c;
        const std::size_t n = decode(text, at, c);
        if (!white(c)) {
            if (first == text.size()) first = at;
            last = at + n;
        }
        at += n;
    }
    return first == text.size() ? std::string_view{} : text.substr(first, last - first);
}

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        char32_t c;
        at += decode(text, at, c);
    }
    return count;
}

}  // namespace orvel::text
