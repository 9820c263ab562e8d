/*
 * Checks the text helpers against tables of UTF-8 input, for Unicode blanks, other scripts and
 * ill-formed bytes alike. One table drives trimming, word splitting, character counting and the
 * alphanumeric test together, so the four are held to the same idea of a blank and of a character.
 * A second test gives trimming its own predicate.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

namespace text = orvel::text;

TEST(Text, BlanksWordsAndCharactersFollowUnicode) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
        std::vector<std::string_view> words;
        // Code points of the untrimmed text, blanks included: two blanks, three letters, a blank,
        // three letters and two blanks make 11.
        std::size_t chars;
        bool alphanumeric;
    } cases[] = {
        {"", "", {}, 0, false},
        {" \t\n", "", {}, 3, false},
        {"  раз два  ", "раз два", {"раз", "два"}, 11, true},
        {"\u00A0\u3000да\u2028нет\u202F", "да\u2028нет", {"да", "нет"}, 9, true},
        {"a\u2009b", "a\u2009b", {"a", "b"}, 3, true},
        {"\u200B", "\u200B", {"\u200B"}, 1, false},  // a zero-width space is no White_Space
        {"— …", "— …", {"—", "…"}, 3, false},
        {"\u0663", "\u0663", {"\u0663"}, 1, true},    // a decimal digit of another script
        {"\u216B", "\u216B", {"\u216B"}, 1, true},    // a letter number
        {"\u00BD", "\u00BD", {"\u00BD"}, 1, true},    // another number
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}, 1, false},
        // Ill-formed bytes stay where they are and count as the replacements they get.
        {" \xFF a\xE2\x82 ", "\xFF a\xE2\x82", {"\xFF", "a\xE2\x82"}, 6, true},
        {"\xED\xA0\x80", "\xED\xA0\x80", {"\xED\xA0\x80"}, 3, false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(text::trim(c.text), c.trimmed) << c.text;
        EXPECT_EQ(text::words(c.text), c.words) << c.text;
        EXPECT_EQ(text::chars(c.text), c.chars) << c.text;
        EXPECT_EQ(text::has_alphanumeric(c.text), c.alphanumeric) << c.text;
    }
}

// The caller's predicate replaces the default blanks instead of adding to them, so " a " keeps its
// spaces.
TEST(Text, TrimCutsOnlyWhatTheTestHoldsFor) {
    const auto mark = [](char32_t c) { return c == U'\u2581' || c == U'.'; };
    EXPECT_EQ(text::trim("\u2581\u2581слово.\u2581", mark), "слово");
    EXPECT_EQ(text::trim("..", mark), "");
    EXPECT_EQ(text::trim(" a ", mark), " a ");
}

}  // namespace
