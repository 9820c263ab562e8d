// The values that carry recognised speech through the back end: timed words,
// speaker spans, phrases (segments) and speaker names.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Times are milliseconds from the start of the recognised audio.
struct Word {
    std::string text;  // no blanks around it; may end with punctuation
    std::int64_t start = 0;
    std::int64_t end = 0;  // never before start
    bool operator==(const Word &) const = default;
};

struct SpeakerSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t speaker = 0;  // 0 for the first speaker found
    bool operator==(const SpeakerSpan &) const = default;
};

// One phrase of a transcript.
struct Segment {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::uint32_t> speaker;  // none when no speech turns were found
    std::string text;                      // words joined by single blanks
    bool operator==(const Segment &) const = default;
};

// Display names by speaker index.
struct Speakers {
    std::map<std::uint32_t, std::string> names;

    // The stored name trimmed, or "Спикер N" counted from 1; none without a speaker.
    std::optional<std::string> name(std::optional<std::uint32_t> speaker) const;
};

// Consecutive segments of one speaker joined while the texts together stay below `limit` characters.
std::vector<Segment> turns(const std::vector<Segment> & segments, std::size_t limit);

// The JSON object with the keys start, end, speaker (null when none) and text, in that order.
void to_json(nlohmann::ordered_json & json, const Segment & segment);
std::string segment_json(const Segment & segment);

// A segment from a parsed object (keys in any order, speaker optional) or the array [start, end, speaker, text].
Result<Segment> segment_from_json(const nlohmann::json & json);

// Parses JSON text, refusing any object that repeats a key ("duplicate field `{}`").
Result<nlohmann::json> parse_json_strict(std::string_view text);

// A segment from JSON text.
Result<Segment> read_segment(std::string_view text);

}  // namespace orvel
