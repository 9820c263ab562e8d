/*
 * Searches short texts for words and compares what is found with exact ranges, counted in UTF-16
 * units with the end left out. A table of query and text pairs drives the matching itself; the
 * tests after it take the steps apart: folding letters, cutting a word to its base, and building
 * the query that keeps both. Building may give nothing, so the tests that go on to use a query
 * assert it first. Titles follow a looser rule than texts, checked last.
 */
#include "app/library/search.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvel {

// Stays outside the unnamed namespace: gtest finds it by argument-dependent lookup, which would
// not look in there, and a failure would then show raw bytes.
void PrintTo(const Range & range, std::ostream * out) { *out << '[' << range.from << ", " << range.to << ')'; }

namespace {

using Ranges = std::vector<Range>;

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. Empty `ranges` means that nothing matches.
struct FindCase {
    const char * name;
    const char * query;
    const char * text;
    Ranges ranges;
};

class Find : public testing::TestWithParam<FindCase> {};

TEST_P(Find, GivesTheRangesOfMatchingWords) {
    const FindCase & c = GetParam();
    auto query = Query::make(c.query);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->find(c.text), c.ranges) << c.query << " in " << c.text;
}

// Offsets count from 0: in "кот и собака" the words take units 0 to 2 and 6 to 11, hence {0, 3}
// and {6, 12}.
INSTANTIATE_TEST_SUITE_P(
    Cases, Find,
    testing::Values(FindCase{"upper_case_query", "МОСКВА", "Я из москва-сити", {{5, 11}}},
                    FindCase{"upper_case_text", "москва", "МОСКВА", {{0, 6}}},
                    FindCase{"yo_query_finds_ye", "ёж", "Еж", {{0, 2}}},
                    FindCase{"ye_query_finds_yo", "еж", "Ёж", {{0, 2}}},
                    // Prefix: the range covers the whole text word.
                    FindCase{"prefix_covers_the_word", "звон", "звонок", {{0, 6}}},
                    // Equal base across the fleeting vowel.
                    FindCase{"fleeting_vowel", "звонок", "два звонка", {{4, 10}}},
                    FindCase{"fleeting_vowel_in_the_plural", "кошка", "пять кошек", {{5, 10}}},
                    FindCase{"every_query_word_needed", "кот собака", "кот спит", {}},
                    FindCase{"two_words", "кот собака", "кот и собака", {{0, 3}, {6, 12}}},
                    // Words in text order, once each, however many query words they meet.
                    FindCase{"text_order_each_word_once", "собака кот", "кот кота собаки", {{0, 3}, {4, 8}, {9, 15}}},
                    FindCase{"query_words_that_overlap", "ко кот", "кот", {{0, 3}}},
                    // A character outside the BMP counts two units.
                    FindCase{"astral_character_counts_two", "кот", "\U0001F600 кот", {{3, 6}}},
                    FindCase{"astral_character_between_words", "кот", "кот\U0001F600кот", {{0, 3}, {5, 8}}},
                    FindCase{"no_match_inside_a_word", "кот", "скот", {}},
                    FindCase{"digits", "12", "в 12:30", {{2, 4}}},
                    // Invalid UTF-8 reads as one replacement character per bad byte.
                    FindCase{"invalid_utf8", "кот", "\xff\xfe кот", {{3, 6}}},
                    FindCase{"punctuation_only", "!!!", "!!!", {}}),
    [](const testing::TestParamInfo<FindCase> & p) { return std::string(p.param.name); });

TEST(Fold, KeepsEveryCharactersUtf16Length) {
    EXPECT_EQ(search::fold("ЁЖ Ёлка ёж MOSCOW Σ"), "еж елка еж moscow σ");
    // Full mapping of more than one character: unchanged.
    EXPECT_EQ(search::fold("\u0130"), "\u0130");
    // Outside the BMP on both sides: mapped.
    EXPECT_EQ(search::fold("\U00010400"), "\U00010428");
    // The Kelvin and Ohm signs shrink in UTF-8, from three bytes to one and two, but stay one
    // UTF-16 unit each, so they are mapped.
    EXPECT_EQ(search::fold("\u212A\u2126"), "k\u03C9");
    EXPECT_EQ(search::fold("\xff"), "\uFFFD");
}

TEST(Base, ReadsFinalOkAndEkAsK) {
    search::Stemmer stemmer;
    EXPECT_EQ(search::base(stemmer, "звонок"), "звонк");
    EXPECT_EQ(search::base(stemmer, "звонка"), "звонк");
    // One character before "ок": the stem as it is.
    EXPECT_EQ(search::base(stemmer, "сок"), "сок");
    // The same base as "кошка" has, which is how the plural case in the table above matches.
    EXPECT_EQ(search::base(stemmer, "кошек"), "кошк");
}

TEST(Query, OfWhiteSpaceOnlyIsNone) {
    EXPECT_FALSE(Query::make(""));
    EXPECT_FALSE(Query::make(" \t\n\u00A0\u3000"));
}

TEST(Query, KeepsTheTrimmedFoldedTextAndItsWords) {
    auto query = Query::make("  Звонок, ЁЖ! ");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->text(), "звонок, еж!");
    ASSERT_EQ(query->wanted().size(), 2u);
    EXPECT_EQ(query->wanted()[0].word, "звонок");
    EXPECT_EQ(query->wanted()[0].stem, "звонк");
    EXPECT_EQ(query->wanted()[0].prefix, "звон");
    EXPECT_EQ(query->wanted()[1].prefix, "еж");
    EXPECT_TRUE(query->reads_phrases());

    // Punctuation is not white space, so a query is made, but it holds no words to look for.
    auto punctuation = Query::make("?!");
    ASSERT_TRUE(punctuation);
    EXPECT_TRUE(punctuation->wanted().empty());
    EXPECT_FALSE(punctuation->reads_phrases());
}

TEST(Query, OfOneLetterWordsFitsTitlesByWholeSubstringOnly) {
    auto query = Query::make("я");
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->reads_phrases());
    EXPECT_TRUE(query->fits_title("Заявка"));
    EXPECT_FALSE(query->fits_title("Ты"));

    // Both letters stand in "я и б" as words, yet only the unbroken text "я б" counts.
    auto two = Query::make("я б");
    ASSERT_TRUE(two);
    EXPECT_FALSE(two->reads_phrases());
    EXPECT_FALSE(two->fits_title("я и б"));
    EXPECT_TRUE(two->fits_title("Я Б"));
}

TEST(Query, FitsTitleByWholeFoldedTextOrByWords) {
    auto query = Query::make("Привет, мир!");
    ASSERT_TRUE(query);
    EXPECT_TRUE(query->fits_title("Письмо: ПРИВЕТ, МИР!!"));
    EXPECT_TRUE(query->fits_title("мир и привет"));
    EXPECT_FALSE(query->fits_title("привет всем"));

    // Inside a word: no word of the title begins with "ир", yet the title fits.
    auto inner = Query::make("ир");
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->fits_title("Мир"));
    EXPECT_TRUE(inner->find("Мир").empty());

    // With no words to miss, matching by words must not succeed by default: "Что?" lacks the text
    // "?!" and is refused.
    auto punctuation = Query::make("?!");
    ASSERT_TRUE(punctuation);
    EXPECT_TRUE(punctuation->fits_title("Что?!"));
    EXPECT_FALSE(punctuation->fits_title("Что?"));
}

}  // namespace
}  // namespace orvel
