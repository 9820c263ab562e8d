/*
 * Repairs and trims byte strings that may not be valid UTF-8. `sequence` validates the bytes at
 * the front and reports how far to advance; repair copies or replaces that stretch, and trimming
 * decodes it to test for white space. `decode` does no checking, so it must follow a successful
 * `sequence`.
 */
#include "core/utf8.h"

#include <cstdint>

namespace orvel {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of s, or 0 with `valid_prefix`
// set to how many bytes belong to the invalid subpart to be replaced.
std::size_t sequence(std::string_view s, std::size_t & valid_prefix) {
    // Reads `s[0]` unconditionally, so `s` must not be empty.
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = b(0);
    valid_prefix = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    // The narrowed second-byte ranges reject overlong forms (after E0 and F0), surrogates (after
    // ED) and values above U+10FFFF (after F4).
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return 0;
        const std::uint8_t c = b(i);
        const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return 0;
        // Counts the bytes accepted so far. For E2 82 41 it reaches 2 before 41 fails, so one
        // replacement covers E2 82 and 41 is read afresh as "A".
        valid_prefix = i + 1;
    }
    return need;
}

// The code point of a well-formed sequence of the given length.
char32_t decode(std::string_view s, std::size_t length) {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
    switch (length) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    // The masks strip the marker bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t bad = 0;
        const std::size_t n = sequence(bytes, bad);
        if (n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append(replacement);
            // `bad` is at least 1, so the loop advances even on a stray byte.
            bytes.remove_prefix(bad);
        }
    }
    return out;
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t bad = 0;
        const std::size_t n = sequence(text, bad);
        if (n == 0 || !is_space(decode(text, n))) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t bad = 0;
        const std::string_view last = text.substr(start);
        const std::size_t n = sequence(last, bad);
        // The sequence must fill `last` exactly: "A" followed by a stray 80 gives length 1 against
        // 2 and stops the trim. Checking the length first also keeps `decode` off ill-formed
        // bytes.
        if (n != last.size() || !is_space(decode(last, n))) break;
        text.remove_suffix(n);
    }
    return text;
}

// Needs a platform whose native path strings are made of `char`, as on POSIX.
std::string display(const std::filesystem::path & path) { return utf8_lossy(path.native()); }

}  // namespace orvel
