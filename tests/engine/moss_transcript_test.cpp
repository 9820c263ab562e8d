// The MOSS transcript: turns, time marks and speaker tags, the repair of
// missing times, the loose text, and the policy of diarize and timestamps.
#include "arch/moss/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace ms = transcribe::moss;

// The tests feed transcripts as plain strings, first to the parser alone and then to
// install_transcript, which applies the run parameters and fills a session. The resulting segments
// are reduced to a small comparable struct, so that whole lists can be checked against a table in
// one step. Speaker 0 in the tables means that no speaker is given.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
    bool operator==(const Seg &) const = default;
};

// Lets a failed comparison print readable values; it has to sit in the namespace of Seg for the
// test library to find it.
std::ostream & operator<<(std::ostream & os, const Seg & s) {
    return os << "(" << s.text << ", " << s.t0 << ", " << s.t1 << ", " << s.speaker << ")";
}

std::vector<Seg> plain(const ms::Segments & segments) {
    std::vector<Seg> out;
    for (const auto & s : segments) out.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
    return out;
}

transcribe_run_params params(int32_t diarize, int32_t timestamps) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

TEST(MossTranscript, TurnsTimesAndLooseText) {
    struct Case {
        const char * text;
        int64_t duration;
        std::vector<Seg> segments;
        const char * full;
        size_t speakers;
    };
    // With two marks between turns the first ends one turn and the second starts the next. A turn
    // without a start mark begins at 0, and one without an end mark stops at the next start or,
    // for the last turn, at the duration. An end before its own start is raised to it: b starts at
    // 1000, its mark says 500, so it is 1000 to 1000, while c still starts at 500. An end past the
    // duration stays, as 5000 does against 3000.
    const std::vector<Case> cases = {
        {"[0.00][S1] hello [2.50][S2] hi [4.00]", 5000, {{"hello", 0, 2500, 1}, {"hi", 2500, 4000, 2}}, "hello hi", 2},
        {"[S1] hi [S2] there", 3000, {{"hi", 0, 0, 1}, {"there", 0, 3000, 2}}, "hi there", 2},
        {"intro [1.0][S1] a", 2000, {{"intro", 0, 1000, 0}, {"a", 1000, 2000, 1}}, "intro a", 1},
        {"[S1] a [3.0][3.5][S2] b", 9000, {{"a", 0, 3000, 1}, {"b", 3500, 9000, 2}}, "a b", 2},
        {"[0.5][1.0][S1] x", 2000, {{"[0.5]", 0, 1000, 0}, {"x", 1000, 2000, 1}}, "[0.5] x", 1},
        {"[S1] a [2.0][S1] b", 4000, {{"a", 0, 2000, 1}, {"b", 2000, 4000, 1}}, "a b", 2},
        {"[S1] a [5.0]", 3000, {{"a", 0, 5000, 1}}, "a", 1},
        {"[S2] a [1.0][S1] b [0.5][S2] c", 3000, {{"a", 0, 1000, 2}, {"b", 1000, 1000, 1}, {"c", 500, 3000, 2}},
         "a b c", 3},
        {"[S1]    [S2] x", 1000, {{"", 0, 0, 1}, {"x", 0, 1000, 2}}, "x", 2},
        {"[S1] [1.2344] [1.2345] [1.9995] [7] [12.05] [5.] [.5] [S", 1000,
         {{"[1.2344] [1.2345] [1.9995] [7] [12.05] [5.] [.5] [S", 0, 1000, 1}},
         "[1.2344] [1.2345] [1.9995] [7] [12.05] [5.] [.5] [S", 1},
    };
    for (const Case & c : cases) {
        ms::Segments segments;
        ms::SpeakerSegments speakers;
        std::string full;
        ASSERT_TRUE(ms::parse_diarized_transcript(c.text, c.duration, segments, speakers, full)) << c.text;
        EXPECT_EQ(plain(segments), c.segments) << c.text;
        // An empty turn keeps its segment but adds no space here, so the ninth case gives "x".
        EXPECT_EQ(full, c.full) << c.text;
        // Loose text before the first tag has a segment but no speaker entry, and two turns of the
        // same speaker in a row are not merged.
        ASSERT_EQ(speakers.size(), c.speakers) << c.text;
        EXPECT_TRUE(std::isnan(speakers[0].score));
        EXPECT_EQ(speakers.back().t1_ms, c.segments.back().t1) << c.text;
    }
    // Without a complete tag there are no turns. Speaker numbers start at 1, and 2147483648 is one
    // more than an int32_t can hold.
    for (const char * text : {"plain text", "[1.5] hello", "[S0] x", "[S2147483648] x", "[S1 x"}) {
        ms::Segments segments;
        ms::SpeakerSegments speakers;
        std::string full = "kept";
        EXPECT_FALSE(ms::parse_diarized_transcript(text, 1000, segments, speakers, full)) << text;
        EXPECT_EQ(full, "kept");
    }
}

// The time marks' arithmetic, read through turns that end on them.
TEST(MossTranscript, TimeMarks) {
    // Marks are rounded to whole milliseconds with halves going up: 1.2345 s is 1234.5 ms and
    // becomes 1235.
    for (const auto & [mark, ms_] : std::vector<std::pair<std::string, int64_t>>{
             {"[1.2344]", 1234}, {"[1.2345]", 1235}, {"[1.9995]", 2000}, {"[7]", 7000}, {"[12.05]", 12050}, {"[0.5]", 500}}) {
        ms::Segments segments;
        ms::SpeakerSegments speakers;
        std::string full;
        // The duration equals none of the expected times, so a mark that was not read would show
        // up as an end of 99999.
        ASSERT_TRUE(ms::parse_diarized_transcript("[S1] a " + mark, 99999, segments, speakers, full)) << mark;
        EXPECT_EQ(segments[0].t1_ms, ms_) << mark;
    }
}

TEST(MossTranscript, PolicyOfDiarizeAndTimestamps) {
    const std::string text = "[0.00][S1] hello [2.50][S2] hi [4.00]";
    struct Case {
        const char * what;
        bool with_params;
        int32_t diarize, timestamps;
        std::vector<Seg> segments;
        size_t speakers;
        int32_t kind;
    };
    // Null parameters are not the same as default ones: automatic timestamps give segment times,
    // while null gives none. Without diarize the turns still split the text, but their speaker
    // becomes 0.
    const std::vector<Case> cases = {
        {"diarize on, segment times", true, TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TIMESTAMPS_SEGMENT,
         {{"hello", 0, 2500, 1}, {"hi", 2500, 4000, 2}}, 2, TRANSCRIBE_TIMESTAMPS_SEGMENT},
        {"diarize on, no times", true, TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TIMESTAMPS_NONE,
         {{"hello", 0, 0, 1}, {"hi", 0, 0, 2}}, 2, TRANSCRIBE_TIMESTAMPS_NONE},
        {"diarize default", true, TRANSCRIBE_TOGGLE_DEFAULT, TRANSCRIBE_TIMESTAMPS_AUTO,
         {{"hello", 0, 2500, 0}, {"hi", 2500, 4000, 0}}, 0, TRANSCRIBE_TIMESTAMPS_SEGMENT},
        {"diarize off, no times", true, TRANSCRIBE_TOGGLE_OFF, TRANSCRIBE_TIMESTAMPS_NONE,
         {{"hello", 0, 0, 0}, {"hi", 0, 0, 0}}, 0, TRANSCRIBE_TIMESTAMPS_NONE},
        {"no params", false, 0, 0, {{"hello", 0, 0, 0}, {"hi", 0, 0, 0}}, 0, TRANSCRIBE_TIMESTAMPS_NONE},
    };
    for (const Case & c : cases) {
        transcribe_session session;
        const transcribe_run_params p = params(c.diarize, c.timestamps);
        ms::install_transcript(session, c.with_params ? &p : nullptr, text, 5000);
        EXPECT_EQ(plain(session.segments), c.segments) << c.what;
        EXPECT_EQ(session.speaker_segments.size(), c.speakers) << c.what;
        EXPECT_EQ(session.timestamp_kind, c.kind) << c.what;
        EXPECT_EQ(session.full_text, "hello hi") << c.what;
        EXPECT_EQ(session.raw_text, text) << c.what;
    }
    // No turn: the whole text over the duration, whatever the params say.
    transcribe_session session;
    const transcribe_run_params p = params(TRANSCRIBE_TOGGLE_ON, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // The outer spaces survive, unlike those of a turn, which is trimmed.
    ms::install_transcript(session, &p, " plain text ", 3000);
    EXPECT_EQ(plain(session.segments), (std::vector<Seg>{{" plain text ", 0, 3000, 0}}));
    EXPECT_EQ(session.full_text, " plain text ");
    EXPECT_EQ(session.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(session.speaker_segments.empty());
}

}  // namespace
