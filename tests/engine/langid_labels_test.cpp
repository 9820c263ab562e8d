// Language-identification label tables: what a good table maps, and each
// refusal with its one error line, leaving the previous table in place.
#include "base/langid_labels.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using orvel::test::LogLines;
using transcribe::build_langid_labels;
using transcribe::LangidLabels;
using Strings = std::vector<std::string>;

// Codes and aliases share one index, and an alias gets the position of its code, so "deutsch" and
// "de" both give 1. Display names are kept in their own list and are not looked up: "English" is
// not a key, whereas the alias "english" is.
TEST(LangidLabels, MapsCodesAndAliases) {
    LangidLabels labels;
    LogLines log;
    ASSERT_EQ(
        build_langid_labels({"en", "de"}, {"English", "German"}, {"english=en", "deutsch=de"}, "ecapa_tdnn", labels),
        TRANSCRIBE_OK);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(labels.codes, (Strings{"en", "de"}));
    EXPECT_EQ(labels.names, (Strings{"English", "German"}));
    EXPECT_EQ(labels.index, (std::map<std::string, int32_t>{{"en", 0}, {"de", 1}, {"english", 0}, {"deutsch", 1}}));

    // A new table replaces the old one whole.
    ASSERT_EQ(build_langid_labels({"ru"}, {"Russian"}, {}, "ecapa_tdnn", labels), TRANSCRIBE_OK);
    EXPECT_EQ(labels.codes, (Strings{"ru"}));
    EXPECT_EQ(labels.index, (std::map<std::string, int32_t>{{"ru", 0}}));
}

// Each row breaks one rule and expects the full text of the error, so rewording a message means
// changing the rows as well.
TEST(LangidLabels, RefusesBadTables) {
    struct Row {
        const char * name;
        Strings codes, names, aliases;
        std::string line;
    };
    // An alias is split at its first equals sign, so "x=en=y" looks for the code "en=y". Targets
    // are matched exactly, including case, and against codes alone: "eng=english" fails even
    // though "english" was accepted as an alias just before it.
    const Row rows[] = {
        {"more_names_than_codes", {"en", "de"}, {"English", "German", "French"}, {},
         "t: label table: 2 codes vs 3 names"},
        {"no_codes", {}, {}, {}, "t: label table: 0 codes vs 0 names"},
        {"empty_code", {"en", "de", "fr", "", "ru"}, {"a", "b", "c", "d", "e"}, {},
         "t: label table: empty code at index '3'"},
        {"duplicate_code", {"en", "de", "en"}, {"a", "b", "c"}, {}, "t: label table: duplicate code 'en'"},
        {"no_equals", {"en"}, {"English"}, {"english"}, "t: label table: malformed alias (want alias=code) 'english'"},
        {"equals_first", {"en"}, {"English"}, {"=en"}, "t: label table: malformed alias (want alias=code) '=en'"},
        {"equals_last", {"en"}, {"English"}, {"eng="}, "t: label table: malformed alias (want alias=code) 'eng='"},
        {"unknown_target", {"en"}, {"English"}, {"fr=fra"}, "t: label table: alias names an unknown code 'fr=fra'"},
        {"target_is_an_alias", {"en"}, {"English"}, {"english=en", "eng=english"},
         "t: label table: alias names an unknown code 'eng=english'"},
        {"second_equals_stays_in_target", {"en"}, {"English"}, {"x=en=y"},
         "t: label table: alias names an unknown code 'x=en=y'"},
        {"case_matters", {"en"}, {"English"}, {"english=EN"},
         "t: label table: alias names an unknown code 'english=EN'"},
        {"alias_is_a_code", {"en", "de"}, {"English", "German"}, {"de=en"},
         "t: label table: alias collides with a code or another alias 'de=en'"},
        {"alias_twice", {"en", "de"}, {"English", "German"}, {"x=en", "x=de"},
         "t: label table: alias collides with a code or another alias 'x=de'"},
    };
    for (const Row & r : rows) {
        LangidLabels labels;
        // A valid table is built first, so the checks at the end of the loop can show that a
        // refused build leaves it untouched. This matters most where the fault is found late, as
        // with alias_twice, whose first alias is valid.
        ASSERT_EQ(build_langid_labels({"ru"}, {"Russian"}, {"russian=ru"}, "t", labels), TRANSCRIBE_OK);
        LogLines log;
        EXPECT_EQ(build_langid_labels(r.codes, r.names, r.aliases, "t", labels), TRANSCRIBE_ERR_GGUF) << r.name;
        // Exactly one line is expected, so building has to stop at the first fault and not list
        // several.
        ASSERT_EQ(log.lines.size(), 1u) << r.name << "\n" << log.all();
        EXPECT_EQ(log.lines[0], r.line) << r.name;
        EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_ERROR) << r.name;
        EXPECT_EQ(labels.codes, (Strings{"ru"})) << r.name;
        // The two entries are the code "ru" and its alias "russian".
        EXPECT_EQ(labels.index.size(), 2u) << r.name;
    }
}

}  // namespace
