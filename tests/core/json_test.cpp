/*
 * Fixes how JSON is written, parsed and read into typed values, with error messages compared in
 * full, position included. Text goes through parse into a Value tree that keeps numbers as written
 * and repeated keys in order. The typed readers and the record reader then work on that tree, so
 * syntax errors come out before questions of type or field. Records follow a Shape, which lists
 * the fields in order. The last tests apply the same rules to transcript segments.
 */
#include "core/json.h"
#include "core/transcript.h"

#include "support/printers.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace {

using orvel::json::Value;
using orvel::json::Writer;

std::string number(float value) { return Writer().number(value).text(); }

// Returns a marker for text that parses, so a case that should fail but does not shows up as a
// plain mismatch.
std::string error_of(std::string_view text) {
    const auto parsed = orvel::json::parse(text);
    return parsed ? std::string("(parsed)") : parsed.error().message();
}

TEST(Json, FloatsInShortestFormWithAPointOnWholeNumbers) {
    // The shortest digits that still give the same float: the smallest denormal is about 1.4e-45,
    // yet 1e-45 reads back to it. The sign of -0.0 is kept, and NaN and infinity become null, as
    // JSON has no form for them.
    const std::pair<float, std::string> cases[] = {
        {0.05f, "0.05"},   {0.15f, "0.15"},   {1.0f, "1.0"},     {0.0f, "0.0"},  {-0.0f, "-0.0"},
        {-3.0f, "-3.0"},   {100000.0f, "100000.0"}, {0.1f + 0.2f, "0.3"}, {1e20f, "1e+20"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::nanf(""), "null"},  {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto & [value, text] : cases) EXPECT_EQ(number(value), text) << value;
}

TEST(Json, EveryFiniteFloatReadsBackBitForBit) {
    std::mt19937 bits(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns spread evenly over the exponents, which random values would not.
        // About 1 in 256 has the exponent of NaN or infinity and is skipped, since those are
        // written as null.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits()));
        if (!std::isfinite(value)) continue;
        const auto parsed = orvel::json::parse(number(value));
        ASSERT_TRUE(parsed) << number(value);
        const auto back = orvel::json::read_f32(*parsed);
        ASSERT_TRUE(back) << number(value) << ": " << back.error().message();
        // Compares bits, because 0.0 == -0.0 would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(value)) << number(value);
    }
}

TEST(Json, StringsEscapeControlsAndRepairBadBytes) {
    // Controls with a short escape use it and the others get a four-digit one; the slash, 7F and é
    // pass unchanged.
    EXPECT_EQ(Writer().string("a\"b\\c/\n\r\t\b\f\x01\x1f\x7f é").text(), "\"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é\"");
    EXPECT_EQ(Writer().string("x\xFFy").text(), "\"x\xEF\xBF\xBDy\"");

    const auto parsed = orvel::json::parse(R"("\u0416\ud83d\ude00\/\"\\\n\t")");
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The two escapes d83d and de00 are a surrogate pair for one character, U+1F600, which takes
    // four bytes in UTF-8.
    EXPECT_EQ(parsed->text, "Ж\xF0\x9F\x98\x80/\"\\\n\t");
}

TEST(Json, WriterKeepsTheOrderOfTheCalls) {
    Writer out;
    out.begin_object().key("z").integer(-7).key("a").begin_array().boolean(true).null().begin_object().end_object();
    out.end_array().key("m").string("").end_object();
    EXPECT_EQ(out.text(), R"({"z":-7,"a":[true,null,{}],"m":""})");
}

TEST(Json, ObjectsKeepEveryKeyInWrittenOrder) {
    const auto parsed = orvel::json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(parsed);
    // Both b entries stay, 1 and 3, which is what lets the record reader report a repeated field.
    ASSERT_EQ(parsed->members.size(), 3u);
    EXPECT_EQ(parsed->members[0].key, "b");
    EXPECT_EQ(parsed->members[2].key, "b");
    EXPECT_EQ(parsed->members[2].value.text, "3");
}

TEST(Json, SyntaxErrorsNameTheirPlace) {
    // Lines and columns count from 1. A wrong character is reported at its own column, and an
    // early end at the last character read, so empty text gives column 0. A literal counts from
    // where it begins: nul, cut short, gives column 7, the blank before it, and the misspelt nil
    // gives 8. Bad surrogates are reported at the last hex digit of the escape, 7 for the first
    // and 13 for the second.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"{\n  \"a\": nul", "EOF while parsing a value at line 2 column 7"},
        {"{\n  \"a\": nil}", "expected value at line 2 column 8"},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"01", "trailing characters at line 1 column 2"},
        {"-", "EOF while parsing a number at line 1 column 1"},
        {"1.", "EOF while parsing a number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC3\"", "invalid UTF-8 in a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto & [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
    EXPECT_TRUE(orvel::json::parse(" \t\r\n[1, -0.5e-3 ,{\"\":[]}]\n"));
}

TEST(Json, NestingIsBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(orvel::json::parse(nested(128)));
    // The 129th bracket is refused. A depth of 100,000 lies far beyond it, so that a parser
    // recursing without a limit would be likely to run out of stack.
    EXPECT_EQ(error_of(nested(100000)), "recursion limit exceeded at line 1 column 129");
}

TEST(Json, NumbersReadIntoTheirTypes) {
    const auto read = [](std::string_view text, auto reader) {
        const auto parsed = orvel::json::parse(text);
        // parsed is used without a check, so the texts here must be valid JSON.
        const auto value = reader(*parsed);
        return value ? std::to_string(*value) : value.error().message();
    };
    EXPECT_EQ(read("-9223372036854775808", orvel::json::read_i64), "-9223372036854775808");
    EXPECT_EQ(read("9223372036854775808", orvel::json::read_i64), "number out of range at line 1 column 19");
    // 1e3 is a whole number, but its spelling makes it floating point and read_i64 refuses it.
    EXPECT_EQ(read("1e3", orvel::json::read_i64), "invalid type: floating point `1e3`, expected i64 at line 1 column 3");
    EXPECT_EQ(read("4294967295", orvel::json::read_u32), "4294967295");
    EXPECT_EQ(read("4294967296", orvel::json::read_u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read("\"1\"", orvel::json::read_u8), "invalid type: string \"1\", expected u8 at line 1 column 3");
    EXPECT_EQ(read("true", orvel::json::read_f32), "invalid type: boolean `true`, expected f32 at line 1 column 4");
    EXPECT_EQ(read("1e39", orvel::json::read_f32), "number out of range at line 1 column 4");
}

// The one record reader, on a record of every kind of field: a required integer, an optional
// number and a required string.
constexpr std::array<orvel::json::Field, 3> note_fields{{{"id"}, {"score", true}, {"text"}}};
// The name appears in messages as it stands; the field order sets the indexes used by get and
// maybe and the order of array elements.
constexpr orvel::json::Shape note_shape{"struct Note", note_fields};

struct Note {
    std::int64_t id = 0;
    std::optional<std::uint32_t> score;
    std::string text;
};

orvel::Result<Note> read_note(std::string_view text, const orvel::json::Shape & shape = note_shape) {
    auto value = orvel::json::parse(text);
    if (!value) return orvel::failure(value);
    auto record = orvel::json::Record::read(*value, shape);
    if (!record) return orvel::failure(record);
    // The indexes follow note_fields. Braces evaluate from left to right, so id is read first,
    // then score, then text. The getters give plain values even for a bad field; the failure is
    // kept in the record and comes out through result, which returns the note if there was none.
    Note note{record->get(0, orvel::json::read_i64), record->maybe(1, orvel::json::read_u32),
              record->get(2, orvel::json::read_string)};
    return std::move(*record).result(std::move(note));
}

TEST(JsonRecord, ReadsObjectsByKeyAndArraysInFieldOrder) {
    // An unknown key is passed over, even when it occurs twice, and a null score equals an absent
    // one; a score of 0 is a value.
    const std::pair<const char *, std::string> good[] = {
        {R"({"text":"да","score":2,"id":-1})", "-1 2 да"},
        {R"({"id":1,"text":"да","other":{"id":2,"id":3},"other":0})", "1 - да"},
        {R"({"id":1,"score":null,"text":""})", "1 - "},
        {R"([1,null,"да"])", "1 - да"},
        {R"([1,0,"да"])", "1 0 да"},
    };
    for (const auto & [text, expected] : good) {
        const auto note = read_note(text);
        ASSERT_TRUE(note) << text << ": " << note.error().message();
        EXPECT_EQ(std::to_string(note->id) + " " + (note->score ? std::to_string(*note->score) : "-") + " " + note->text,
                  expected)
            << text;
    }
}

TEST(JsonRecord, RefusesWhatIsNotExactlyTheRecord) {
    // An array must have all three elements, with null for a missing score, while an object may
    // leave score out. A repeated field fails even with an equal value, at the end of the second
    // key: column 12.
    const std::pair<const char *, const char *> bad[] = {
        {R"([1])", "invalid length 1, expected struct Note with 3 elements at line 1 column 3"},
        {R"([1,null,"x",9])", "invalid length 4, expected struct Note with 3 elements at line 1 column 14"},
        {R"({"id":1,"id":1,"text":"x"})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":1})", "missing field `text` at line 1 column 8"},
        {R"("note")", "invalid type: string \"note\", expected struct Note at line 1 column 6"},
        // The first failing field in field order, whatever the order of the keys.
        {R"({"text":7,"id":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 18"},
        {R"({"id":1,"score":-1,"text":7})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
    };
    for (const auto & [text, message] : bad) {
        const auto note = read_note(text);
        ASSERT_FALSE(note) << text;
        EXPECT_EQ(note.error().message(), message) << text;
    }
}

TEST(JsonRecord, NamedArgumentsTakeNoArraysAndTheirOwnMissingText) {
    // The false turns off the array form, and the function makes the text for a missing field from
    // the shape's name and the key. The duplicate error keeps its usual wording.
    const orvel::json::Shape arguments{"save", note_fields, false, [](std::string_view command, std::string_view key) {
                                           return "command " + std::string(command) + " missing required key " +
                                                  std::string(key);
                                       }};
    EXPECT_EQ(read_note(R"({"id":1})", arguments).error().message(),
              "command save missing required key text");
    EXPECT_EQ(read_note(R"([1,null,"x"])", arguments).error().message(),
              "invalid type: sequence, expected save at line 1 column 12");
    EXPECT_EQ(read_note(R"({"text":"x","id":1,"text":"y"})", arguments).error().message(),
              "duplicate field `text` at line 1 column 25");
}

TEST(SegmentJson, ReadsObjectsInAnyOrderAndArrays) {
    const std::pair<const char *, orvel::Segment> good[] = {
        {R"({"text":"да","speaker":2,"end":20,"start":10})", {10, 20, 2, "да"}},
        {R"({"start":10,"end":20,"text":"да"})", {10, 20, std::nullopt, "да"}},
        {R"({"start":10,"end":20,"speaker":null,"text":"да"})", {10, 20, std::nullopt, "да"}},
        {R"([10,20,null,"да"])", {10, 20, std::nullopt, "да"}},
        {R"([10,20,0,"да"])", {10, 20, 0, "да"}},
    };
    for (const auto & [text, segment] : good) {
        const auto read = orvel::read_segment(orvel::json::parse(text).value());
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message();
        EXPECT_EQ(*read, segment) << text;
    }
    // A negative start survives the round trip, so zero is no lower bound for times.
    const orvel::Segment round{-5, 7, 4, "раз два"};
    EXPECT_EQ(orvel::read_segment(orvel::json::parse(orvel::segment_json(round)).value()), round);
}

TEST(SegmentJson, RefusesMissingAndRepeatedFields) {
    // speaker may be missing from an object but not from an array, where the length must be 4 and
    // null stands in for it. A missing field is reported at the closing brace, as that is where
    // its absence is known.
    const std::pair<const char *, const char *> bad[] = {
        {R"({"end":20,"text":"x"})", "missing field `start` at line 1 column 21"},
        {R"({"start":10,"text":"x"})", "missing field `end` at line 1 column 23"},
        {R"({"start":10,"end":20,"speaker":1})", "missing field `text` at line 1 column 33"},
        {R"({"start":10,"end":20,"start":11,"text":"x"})", "duplicate field `start` at line 1 column 28"},
        {R"({"start":10,"end":20,"text":"x","text":"y"})", "duplicate field `text` at line 1 column 38"},
        {R"({"start":"10","end":20,"text":"x"})", "invalid type: string \"10\", expected i64 at line 1 column 13"},
        {R"({"start":10,"end":20,"speaker":-1,"text":"x"})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
        {R"([10,20,"x"])", "invalid length 3, expected struct Segment with 4 elements at line 1 column 11"},
    };
    for (const auto & [text, message] : bad) {
        const auto read = orvel::read_segment(orvel::json::parse(text).value());
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().message(), message) << text;
    }
    // Cut after a comma, this fails in the parser, before the fields are looked at.
    EXPECT_EQ(error_of(R"({"start":10,)"), "EOF while parsing an object at line 1 column 12");
}

}  // namespace
