// Code points, category flags, the byte map and the four word splitters.
#include "blocks/unicode.h"
#include "blocks/unicode_data.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace u = transcribe::unicode;

TEST(UnicodeFlags, CategoriesOfKnownCodePoints) {
    // The low byte holds one category bit, and 0x100 is added for white space: a space is 0x008 +
    // 0x100 and a tab 0x080 + 0x100. Values past U+10FFFF give 0 rather than an error.
    const std::vector<std::pair<uint32_t, uint16_t>> cases = {
        {0x0020, 0x108},   {0x0009, 0x180},  {0x00A0, 0x108},  {0x0030, 0x002},  {0x0041, 0x004},
        {0x0301, 0x010},   {0x20AC, 0x040},  {0x1F600, 0x040}, {0x2FFC, 0x040},  {0x0897, 0x001},
        {0x110000, 0x000}, {0x3000, 0x108},  {0x0085, 0x180},  {0xD800, 0x080},  {0xE000, 0x080},
        {0x31EF, 0x040},   {0x2EBF0, 0x004}, {0x2EE5D, 0x004}, {0x2EE5E, 0x001}, {0x10FFFF, 0x001},
        {0x0021, 0x020},   {0x00AD, 0x080},  {0x0416, 0x004},  {0x4E00, 0x004},  {0xFFFFFFFF, 0x000},
    };
    for (const auto & [cpt, flags] : cases) EXPECT_EQ(u::flags_from_cpt(cpt), flags) << std::hex << cpt;
}

TEST(UnicodeFlags, TableIsWellFormed) {
    namespace d = u::data;
    ASSERT_EQ(d::ranges_flags_count, 2273u);
    EXPECT_EQ(sizeof(d::RangeFlags), 8u);
    EXPECT_EQ(d::ranges_flags[0].start, 0u);
    // The last entry starts one past the highest code point and has no flags. It closes the range
    // before it, which is why the loop below stops one short.
    EXPECT_EQ(d::ranges_flags[d::ranges_flags_count - 1].start, 0x110000u);
    EXPECT_EQ(d::ranges_flags[d::ranges_flags_count - 1].flags, 0);
    for (size_t k = 0; k + 1 < d::ranges_flags_count; ++k) {
        // A range has no stored end; it runs up to the next start, so the starts must rise
        // strictly.
        ASSERT_LT(d::ranges_flags[k].start, d::ranges_flags[k + 1].start) << k;
        // Neighbours with equal flags would be one range written as two.
        ASSERT_NE(d::ranges_flags[k].flags, d::ranges_flags[k + 1].flags) << k;
        const uint16_t f = d::ranges_flags[k].flags;
        // f & (f - 1) clears the lowest set bit, so zero means a single bit: 0x004 & 0x003 is 0,
        // while 0x006 & 0x005 leaves 0x004. White space is not stored here but in its own set.
        ASSERT_TRUE(f != 0 && (f & (f - 1)) == 0 && f <= 0x080) << "one category bit: " << k;
    }
    EXPECT_EQ(d::set_whitespace.size(), 25u);
}

// The committed table is what the generator makes from the installed data.
TEST(UnicodeFlags, CommittedTableMatchesTheGenerator) {
    orvel::test::TempDir dir;
    // The generator writes to the temporary directory, so the committed table is left alone by the
    // test.
    const auto out = dir.path() / "table.cpp";
    const std::string cmd = "/usr/bin/python3 " ORVEL_SOURCE_DIR "/scripts/gen_unicode_data.py '" + out.string() +
                            "' > /dev/null";
    // A missing interpreter or a failing script also gives a non-zero result and stops the test
    // before the comparison.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto slurp = [](const std::string & path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string committed = slurp(ORVEL_SOURCE_DIR "/engine/src/blocks/unicode_data.cpp");
    // slurp returns an empty string for a file it cannot open, and two empty strings would compare
    // equal.
    ASSERT_FALSE(committed.empty());
    // Compared inside EXPECT_TRUE, so a mismatch prints the hint and not two whole tables.
    EXPECT_TRUE(slurp(out.string()) == committed) << "regenerate with scripts/gen_unicode_data.py";
}

TEST(UnicodeUtf8, RoundTripAndLengths) {
    // The values sit on both sides of each change in length: 0x7F/0x80, 0x7FF/0x800 and
    // 0xFFFF/0x10000. The surrogate 0xD800 is taken as an ordinary three-byte value.
    for (uint32_t cpt : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        const std::string s = u::cpt_to_utf8(cpt);
        EXPECT_EQ(u::len_utf8(s[0]), s.size()) << cpt;
        // The offset goes in and out: decoding starts there and moves it past the character read.
        size_t offset = 0;
        EXPECT_EQ(u::cpt_from_utf8(s, offset), cpt);
        EXPECT_EQ(offset, s.size());
    }
    EXPECT_EQ(u::len_utf8('\x80'), 1u);  // a continuation byte
    // Overlong forms decode; four-byte forms may go past U+10FFFF.
    EXPECT_EQ(u::cpts_from_utf8("\xC1\x81\xE0\x80\xBC"), (std::vector<uint32_t>{0x41, 0x3C}));
    // Three payload bits from the lead byte and six from each of three others make 21 set bits,
    // 0x1FFFFF.
    EXPECT_EQ(u::cpts_from_utf8("\xF7\xBF\xBF\xBF"), (std::vector<uint32_t>{0x1FFFFF}));
}

TEST(UnicodeUtf8, MalformedInputThrowsTheExactText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"a\xF8", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {"\xC3x", "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
        {"\xF0\x9F\x98z", "transcribe::unicode: malformed UTF-8 (4-byte)"},
    };
    for (const auto & [text, message] : cases) {
        try {
            u::cpts_from_utf8(text);
            // Reached only when nothing was thrown; without it a decoder that accepted the text
            // would pass.
            ADD_FAILURE() << "no error for " << ::testing::PrintToString(text);
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(e.what(), message);
        }
        // The pretokenizers let the same error through.
        EXPECT_THROW(u::pretokenize_qwen2("ok " + text), std::invalid_argument);
    }
    try {
        // Encoding is stricter than decoding: the first value past U+10FFFF is refused here,
        // though four bytes may decode to more.
        u::cpt_to_utf8(0x110000);
        ADD_FAILURE();
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
    }
    // These bytes decode without error, so the exception comes from a later step than in the cases
    // above.
    EXPECT_THROW(u::pretokenize_gpt2("a\xF7\xBF\xBF\xBF"), std::invalid_argument);
}

TEST(UnicodeByteMap, BothDirections) {
    // Bytes without a printable form of their own are numbered upwards from U+0100. 0x00 to 0x20
    // come first, so the space lands on U+0120.
    EXPECT_EQ(u::unicode_to_byte(u::cpt_to_utf8(0x0120)), 0x20);
    EXPECT_EQ(u::unicode_to_byte(u::cpt_to_utf8(0x0100)), 0x00);
    EXPECT_EQ(u::unicode_to_byte("A"), 0x41);
    EXPECT_EQ(u::unicode_to_byte("AB"), -1);
    EXPECT_EQ(u::unicode_to_byte(u::cpt_to_utf8(0x00AD)), -1);
    // Byte 0xAD is the last of the renumbered bytes, so U+0144 maps to nothing, and U+00AD itself
    // is not in the map either.
    EXPECT_EQ(u::unicode_to_byte(u::cpt_to_utf8(0x0143)), 0xAD);
    EXPECT_EQ(u::unicode_to_byte(""), -1);
    EXPECT_EQ(u::unicode_to_byte("\xC3"), -1);
    EXPECT_EQ(u::unicode_to_byte(u::cpt_to_utf8(0x0144)), -1);
    // The full round trip also proves that no two bytes share a character.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(u::unicode_to_byte(u::byte_to_unicode(static_cast<uint8_t>(b))), b);
}

struct SplitCase {
    std::string text;
    std::vector<std::string> words;
};

// The splitters return byte-mapped words; the cases are written in plain text.
std::vector<std::string> mapped(const std::vector<std::string> & words) {
    std::vector<std::string> out;
    for (const auto & w : words) {
        std::string m;
        // Mapping goes by byte, not by character: a Cyrillic letter becomes two mapped characters.
        for (char c : w) m += u::byte_to_unicode(static_cast<uint8_t>(c));
        out.push_back(m);
    }
    return out;
}

void check_splits(std::vector<std::string> (*split)(const std::string &), const std::vector<SplitCase> & cases) {
    for (const auto & c : cases) EXPECT_EQ(split(c.text), mapped(c.words)) << ::testing::PrintToString(c.text);
}

TEST(UnicodeSplit, Qwen2) {
    // Digits stand alone, contractions match in either case, a line break stays with the
    // punctuation before it, and the last space of a run goes to the following word.
    check_splits(u::pretokenize_qwen2, {
        {"", {}},
        {"we'LL go", {"we", "'LL", " go"}},
        {"it's", {"it", "'s"}},
        {"123", {"1", "2", "3"}},
        {" !\n", {" !\n"}},
        {"  word", {" ", " word"}},
        {"Hello world", {"Hello", " world"}},
        {"a\n\n b", {"a", "\n\n", " b"}},
        {"x   ", {"x", "   "}},
        {"Привет, мир!", {"Привет", ",", " мир", "!"}},
        {"\tword", {"\tword"}},
        {"a \n", {"a", " \n"}},
    });
}

TEST(UnicodeSplit, Granite) {
    // Differs from qwen2 in two ways: up to three digits form a word, and a line break is cut off
    // from punctuation.
    check_splits(u::pretokenize_granite, {
        {"1234", {"123", "4"}},
        {"!\n", {"!", "\n"}},
        {"we'LL 12", {"we", "'LL", " ", "12"}},
    });
}

TEST(UnicodeSplit, Tekken) {
    // The escape is cut before "COLE" since C is a hex digit. É is split from the capitals after
    // it, while the ASCII word with mixed case stays whole.
    check_splits(u::pretokenize_tekken, {
        {" Hello", {" Hello"}},
        {"HELLOWorld", {"HELLOWorld"}},
        {"\xC3\x89" "COLE", {"\xC3\x89", "COLE"}},
        {"!\n/", {"!\n/"}},
        {"it's 42", {"it", "'s", " ", "4", "2"}},
        {"  a", {" ", " a"}},
    });
}

TEST(UnicodeSplit, Gpt2) {
    // Spaces between words come out one by one, but a run at the end stays whole. Numbers are not
    // cut and take a leading space, and contractions match in lower case alone.
    check_splits(u::pretokenize_gpt2, {
        {"a   b", {"a", " ", " ", " b"}},
        {"a  ", {"a", "  "}},
        {"\tword", {"\t", "word"}},
        {"we'll", {"we", "'ll"}},
        {"we'LL", {"we", "'", "LL"}},
        {" 2024 ok?!", {" 2024", " ok", "?!"}},
    });
    // The raw variant splits alike and keeps plain bytes.
    EXPECT_EQ(u::pretokenize_gpt2_raw_bytes("a   b\xD0\x96"), (std::vector<std::string>{"a", " ", " ", " b\xD0\x96"}));
}

TEST(UnicodeSplit, OffsetsCoverARange) {
    const auto cpts = u::cpts_from_utf8("xx a   b yy");
    // Each offset is the end of a word, counted from the start of the whole text and not of the
    // range: " a" ends at 4, two single spaces at 5 and 6, " b" at 8.
    EXPECT_EQ(u::gpt2_split_offsets(cpts, 2, 8), (std::vector<size_t>{4, 5, 6, 8}));
    // Tekken keeps the two spaces together, so the end at 5 is absent.
    EXPECT_EQ(u::tekken_split_offsets(cpts, 2, 8), (std::vector<size_t>{4, 6, 8}));
}

}  // namespace
