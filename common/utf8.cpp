/*
 * Decodes UTF-8 through ICU's U8_NEXT in a single function, on which checking, replacing and
 * repairing are all built, so they agree on where an ill-formed sequence ends.
 */
#include "common/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace orvel::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t & at) {
    const auto * bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    UChar32 c = 0;
    U8_NEXT(bytes, at, text.size(), c);
    if (c < 0) return std::nullopt;
    return static_cast<char32_t>(c);
}

char32_t next_or_replacement(std::string_view text, std::size_t & at) { return next(text, at).value_or(replacement); }

bool valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (!next(text, at)) return false;
    return true;
}

std::string repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        // Either way `at` has moved forward, so the loop ends; well-formed bytes are copied as
        // they stand, not encoded again.
        if (next(text, at)) {
            out += text.substr(from, at - from);
        } else {
            append(out, replacement);
        }
    }
    return out;
}

}  // namespace orvel::utf8
