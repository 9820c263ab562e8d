// Speaker names, turns for the exports and the segment JSON (read as every record is, in
// json_test.cpp).
#include "core/transcript.h"

#include "support/printers.h"

#include <gtest/gtest.h>

namespace {

using orvel::Segment;

// A name that is blank after trimming counts as missing, just like an id that is not listed. Both
// fall back to the id plus one, so id 1 becomes "Спикер 2". No speaker gives no name.
TEST(Speakers, NamesAreTrimmedOrNumberedFromOne) {
    const orvel::Speakers speakers{{0, " Анна "}, {1, "   "}, {3, "\u00A0Борис\u3000"}};
    EXPECT_EQ(speakers.name(0), "Анна");
    EXPECT_EQ(speakers.name(1), "Спикер 2");
    EXPECT_EQ(speakers.name(2), "Спикер 3");
    EXPECT_EQ(speakers.name(3), "Борис");
    EXPECT_EQ(speakers.name(std::nullopt), std::nullopt);
}

TEST(Turns, MergeConsecutivePhrasesOfOneSpeakerBelowTheLimit) {
    const auto seg = [](std::optional<std::uint32_t> speaker, std::string text, std::int64_t start) {
        return Segment{start, start + 100, speaker, std::move(text)};
    };
    // The merged turn runs from the first phrase's start to the last one's end. "d" does not
    // rejoin the earlier turn of speaker 0, because speaker 1 stands between them.
    EXPECT_EQ(orvel::turns({seg(0, "a", 0), seg(0, "b", 100), seg(1, "c", 200), seg(0, "d", 300)}, 1200),
              (std::vector<Segment>{{0, 200, 0, "a b"}, {200, 300, 1, "c"}, {300, 400, 0, "d"}}));
    // Phrases without a speaker match one another and merge too.
    EXPECT_EQ(orvel::turns({seg(std::nullopt, "a", 0), seg(std::nullopt, "b", 100)}, 1200),
              (std::vector<Segment>{{0, 200, std::nullopt, "a b"}}));

    const std::string latin(700, 'x');
    EXPECT_EQ(orvel::turns({seg(0, latin, 0), seg(0, latin, 100)}, 1200).size(), 2u);  // 1400 is not below
    std::string cyrillic;
    for (int i = 0; i < 500; ++i) cyrillic += "я";  // 1000 bytes, 500 characters
    // The limit counts characters: 500 + 500 is below 1200, though the bytes would come to 2000.
    EXPECT_EQ(orvel::turns({seg(0, cyrillic, 0), seg(0, cyrillic, 100)}, 1200).size(), 1u);
    // The joining blank is not counted, but the blanks already in a turn are.
    EXPECT_EQ(orvel::turns({seg(0, std::string(5, 'x'), 0), seg(0, "x", 1), seg(0, "x", 2)}, 9).size(), 1u);
    // After the first merge the turn holds 5 + 1 + 1 = 7 characters, and one more makes 8: below
    // 9, but not below 8.
    EXPECT_EQ(orvel::turns({seg(0, std::string(5, 'x'), 0), seg(0, "x", 1), seg(0, "x", 2)}, 8).size(), 2u);
}

TEST(SegmentJson, WritesTheFourKeysInOrder) {
    EXPECT_EQ(orvel::segment_json({1500, 3200, 1, "Привет, \"мир\"\n"}),
              R"({"start":1500,"end":3200,"speaker":1,"text":"Привет, \"мир\"\n"})");
    // A missing speaker is written as null and an empty text as "", so the keys stay in place.
    EXPECT_EQ(orvel::segment_json({0, 10, std::nullopt, ""}), R"({"start":0,"end":10,"speaker":null,"text":""})");
}

}  // namespace
