/*
 * Pins the text that the export formats produce, down to the last newline. Segments with times in
 * milliseconds and a map of speaker names go through render, and the result is compared as a whole
 * string. The reading formats, txt and md, first join neighbouring segments of one speaker into
 * turns, while srt keeps a cue per segment. The helpers for clocks, turn length and format names
 * are then checked by themselves.
 */
#include "core/export.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using orvel::Format;
using orvel::Segment;
using orvel::Speakers;

// A named speaker, an unnamed one, a phrase without speaker; marks that only WebVTT escapes.
struct Fixture {
    // 3,723,004 ms is 1 h 2 min 3 s and 4 ms, and 360,000,000 ms is 100 h, which needs a third
    // digit for the hours.
    std::vector<Segment> segments{
        {40, 1500, 0, "Добрый день."},
        {3'723'004, 3'725'000, 1, "Жирный <b>&</b> текст"},
        {360'000'000, 360'000'040, std::nullopt, "Конец \"всё\"."},
    };
    // The blanks around the name must be trimmed in the output. Speaker 1 has no entry and gets
    // its number plus one, Спикер 2.
    Speakers names{{0, "  Анна & Ко "}};
};

TEST(Export, EveryFormatByteForByte) {
    const Fixture f;
    // Escaping differs: vtt turns &, < and > into entities, in names too, and the others write
    // them as they are; json escapes quotes. A segment without speaker loses the whole label, and
    // in json the key. The two blanks before a newline in md are a Markdown line break.
    const std::pair<Format, std::string> cases[] = {
        {Format::txt,
         "[00:00:00] Анна & Ко: Добрый день.\n\n"
         "[01:02:03] Спикер 2: Жирный <b>&</b> текст\n\n"
         "[100:00:00] Конец \"всё\".\n"},
        {Format::md,
         "# Встреча <1>\n\n"
         "**00:00:00 · Анна & Ко**  \nДобрый день.\n\n"
         "**01:02:03 · Спикер 2**  \nЖирный <b>&</b> текст\n\n"
         "**100:00:00**  \nКонец \"всё\".\n\n"},
        {Format::srt,
         "1\n00:00:00,040 --> 00:00:01,500\nАнна & Ко: Добрый день.\n\n"
         "2\n01:02:03,004 --> 01:02:05,000\nСпикер 2: Жирный <b>&</b> текст\n\n"
         "3\n100:00:00,000 --> 100:00:00,040\nКонец \"всё\".\n\n"},
        {Format::vtt,
         "WEBVTT\n\n"
         "00:00:00.040 --> 00:00:01.500\n<v Анна &amp; Ко>Добрый день.\n\n"
         "01:02:03.004 --> 01:02:05.000\n<v Спикер 2>Жирный &lt;b&gt;&amp;&lt;/b&gt; текст\n\n"
         "100:00:00.000 --> 100:00:00.040\nКонец \"всё\".\n\n"},
        {Format::json,
         "[\n"
         "  {\n    \"start\": 0.04,\n    \"end\": 1.5,\n    \"speaker\": \"Анна & Ко\",\n"
         "    \"text\": \"Добрый день.\"\n  },\n"
         "  {\n    \"start\": 3723.004,\n    \"end\": 3725.0,\n    \"speaker\": \"Спикер 2\",\n"
         "    \"text\": \"Жирный <b>&</b> текст\"\n  },\n"
         "  {\n    \"start\": 360000.0,\n    \"end\": 360000.04,\n    \"text\": \"Конец \\\"всё\\\".\"\n  }\n"
         "]\n"},
    };
    for (const auto & [format, expected] : cases) {
        EXPECT_EQ(orvel::exports::render(format, "Встреча <1>", f.segments, f.names), expected) << format.name();
    }
}

TEST(Export, EmptyTranscripts) {
    const std::pair<Format, std::string> cases[] = {
        {Format::txt, "\n"}, {Format::md, "# Т\n\n"}, {Format::srt, ""},
        {Format::vtt, "WEBVTT\n\n"}, {Format::json, "[]\n"},
    };
    for (const auto & [format, expected] : cases) {
        EXPECT_EQ(orvel::exports::render(format, "Т", {}, {}), expected) << format.name();
    }
}

TEST(Export, InvalidUtf8StillRenders) {
    // The byte FF cannot occur in UTF-8; it comes out as U+FFFD, the bytes EF BF BD.
    const std::vector<Segment> segments{{0, 1000, std::nullopt, "a\xff"}};
    EXPECT_EQ(orvel::exports::render(Format::json, "", segments, {}),
              "[\n  {\n    \"start\": 0.0,\n    \"end\": 1.0,\n    \"text\": \"a\xEF\xBF\xBD\"\n  }\n]\n");
}

TEST(Export, JsonSecondsArePlainDecimalsAtAnyLength) {
    // 100,000.001 s needs more digits than a float holds, and a general number format might write
    // the start as 1e5; both are ruled out here.
    const std::vector<Segment> segments{{100'000'000, 100'000'001, std::nullopt, "x"}};
    EXPECT_EQ(orvel::exports::render(Format::json, "", segments, {}),
              "[\n  {\n    \"start\": 100000.0,\n    \"end\": 100000.001,\n    \"text\": \"x\"\n  }\n]\n");
}

TEST(Export, ReadingFormatsJoinTurnsAndCuesDoNot) {
    // The first two share speaker 0 and become one turn that takes the start of its first segment;
    // the change to speaker 1 opens the next at 2 s.
    const std::vector<Segment> segments{{0, 1000, 0, "Раз."}, {1000, 2000, 0, "Два."}, {2000, 3000, 1, "Три."}};
    EXPECT_EQ(orvel::exports::render(Format::md, "Т", segments, {}),
              "# Т\n\n**00:00:00 · Спикер 1**  \nРаз. Два.\n\n**00:00:02 · Спикер 2**  \nТри.\n\n");
    EXPECT_EQ(orvel::exports::render(Format::txt, "Т", segments, {}),
              "[00:00:00] Спикер 1: Раз. Два.\n\n[00:00:02] Спикер 2: Три.\n");
    EXPECT_EQ(orvel::exports::render(Format::srt, "Т", segments, {}),
              "1\n00:00:00,000 --> 00:00:01,000\nСпикер 1: Раз.\n\n"
              "2\n00:00:01,000 --> 00:00:02,000\nСпикер 1: Два.\n\n"
              "3\n00:00:02,000 --> 00:00:03,000\nСпикер 2: Три.\n\n");
}

TEST(Export, TurnsStopBelowTheCharacterLimit) {
    // 600 + 599 Cyrillic letters (two bytes each) fit below 1200; one more does not.
    auto letters = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "ы";
        return s;
    };
    const std::vector<Segment> fits{{0, 1, 0, letters(600)}, {1, 2, 0, letters(599)}};
    const std::vector<Segment> splits{{0, 1, 0, letters(600)}, {1, 2, 0, letters(600)}};
    // 1,199 letters are 2,398 bytes, so a single turn here shows that the limit counts characters.
    EXPECT_EQ(orvel::turns(fits, orvel::exports::turn_limit).size(), 1u);
    EXPECT_EQ(orvel::turns(splits, orvel::exports::turn_limit).size(), 2u);
}

TEST(Export, Clocks) {
    EXPECT_EQ(orvel::exports::clock(3'723'004), "01:02:03");
    EXPECT_EQ(orvel::exports::clock(360'000'000), "100:00:00");
    EXPECT_EQ(orvel::exports::sub_clock(40, ','), "00:00:00,040");
    EXPECT_EQ(orvel::exports::sub_clock(40, '.'), "00:00:00.040");
    // One millisecond short of an hour: the clock cuts and does not round up.
    EXPECT_EQ(orvel::exports::sub_clock(3'599'999, ','), "00:59:59,999");
}

TEST(Export, FormatNamesAreExact) {
    for (const char * name : {"txt", "md", "srt", "vtt", "json"}) {
        const auto format = Format::from_extension(name);
        ASSERT_TRUE(format) << name;
        EXPECT_EQ(format->name(), name);
        EXPECT_EQ(nlohmann::json(*format), name);
        EXPECT_EQ(orvel::read_format(orvel::json::parse("\"" + std::string(name) + "\"").value()), *format);
    }
    for (const char * name : {"TXT", ".txt", "txt ", "", "markdown"}) {
        EXPECT_FALSE(Format::from_extension(name)) << name;
    }
    // The column is that of the closing quote, the fifth character: a value that is refused is
    // reported at its end.
    EXPECT_EQ(orvel::read_format(orvel::json::parse(R"("TXT")").value()).error().message(),
              "unknown variant `TXT`, expected one of `txt`, `md`, `srt`, `vtt`, `json` at line 1 column 5");
}

}  // namespace
