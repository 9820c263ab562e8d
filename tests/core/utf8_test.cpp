// Outside bytes as UTF-8: replacement of invalid sequences, white space trimming.
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

using orvel::trim_space;
using orvel::utf8_lossy;

TEST(Utf8, InvalidSubpartsBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"файл.m4a", "файл.m4a"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xD0", r},                              // cut off at the end
        {"\xF0\x9F\x98" "A", r + "A"},            // a truncated four-byte sequence is one subpart
        {"\xE0\x80", r + r},                      // overlong: the second byte is out of range
        {"\xED\xA0\x80", r + r + r},              // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},      // beyond U+10FFFF
        {"\xC0\xAF", r + r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto & c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimsUnicodeSpace) {
    EXPECT_EQ(trim_space(" \t\xC2\xA0текст ошибки\xE3\x80\x80\n"), "текст ошибки");
    EXPECT_EQ(trim_space(" \n "), "");
    EXPECT_EQ(trim_space(""), "");
    EXPECT_EQ(trim_space("a\xE2\x80\xA8"), "a");
    EXPECT_EQ(trim_space("ы"), "ы");
}

}  // namespace
