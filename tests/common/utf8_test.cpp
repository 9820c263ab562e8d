/*
 * Checks how malformed UTF-8 is repaired and that encoding and decoding undo each other. A table
 * drives the repair cases: each text goes through repaired and valid, then is stepped through with
 * next_or_replacement, whose count of U+FFFD must match the one next finds in the expected string.
 * The second test encodes single code points with append and reads them back with next.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace {

namespace utf8 = orvel::utf8;

// A subpart is the longest run that could still begin a valid sequence. E2 82 is one, so it
// becomes a single U+FFFD; A0 cannot follow ED, so ED A0 80 becomes three.
TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
    const struct {
        const char * name;
        std::string_view text;
        std::string_view repaired;
    } cases[] = {
        {"empty", "", ""},
        {"well formed", "да ✓ \xF0\x9F\x98\x80", "да ✓ \xF0\x9F\x98\x80"},
        {"a stray byte", "a\xFF" "b", "a\uFFFDb"},
        {"a cut sequence before a letter", "\xE2\x82" "A", "\uFFFDA"},
        {"a cut sequence at the end", "a\xE2\x82", "a\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"an overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
        {"a cut four-byte sequence", "\xF0\x9F\x98", "\uFFFD"},
        {"a cut four-byte sequence before a whole one", "\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\xF0\x9F\x98\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lone continuation bytes", "\x80\xBF", "\uFFFD\uFFFD"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(utf8::repaired(c.text), c.repaired) << c.name;
        // A text counts as valid exactly when repair leaves it unchanged. This holds for the empty
        // text too.
        EXPECT_EQ(utf8::valid(c.text), c.text == c.repaired) << c.name;
        std::size_t replacements = 0;
        // The call moves at forward itself, so the loop ends only if every step consumes at least
        // one byte.
        for (std::size_t at = 0; at < c.text.size();) replacements += utf8::next_or_replacement(c.text, at) == 0xFFFD;
        std::size_t expected = 0;
        for (std::size_t at = 0; at < c.repaired.size();) expected += utf8::next(c.repaired, at) == 0xFFFD;
        EXPECT_EQ(replacements, expected) << c.name << ": one step per replacement";
    }
}

TEST(Utf8, EncodingReadsBack) {
    // The values sit on both sides of each change in encoded length: 7F and 80, 7FF and 800, FFFF
    // and 10000, then the last code point.
    for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string text;
        utf8::append(text, c);
        std::size_t at = 0;
        EXPECT_EQ(utf8::next(text, at), c) << std::hex << std::uint32_t(c);
        EXPECT_EQ(at, text.size());
    }
}

}  // namespace
