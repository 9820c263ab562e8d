// Phrases of a transcript and the names of its speakers.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// One phrase: times in milliseconds from the start of the recognised audio.
struct Segment {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::uint32_t> speaker;  // 0-based; absent when no speaker is known
    std::string text;  // words joined by single blanks

    bool operator==(const Segment &) const = default;
};

// Display names by speaker index; stored names may carry blanks around them.
class Speakers : public std::map<std::uint32_t, std::string> {
public:
    using std::map<std::uint32_t, std::string>::map;

    // The trimmed stored name, else "Спикер N" counted from 1; nothing without an index.
    std::optional<std::string> name(std::optional<std::uint32_t> speaker) const;
};

// Consecutive segments of one speaker joined while the two texts together stay below `limit`
// characters.
std::vector<Segment> turns(const std::vector<Segment> & segments, std::size_t limit);

// The JSON object with the keys start, end, speaker (null when none) and text, in that order.
void write_segment(json::Writer & out, const Segment & segment);
std::string segment_json(const Segment & segment);

// A segment from a parsed object (keys in any order, speaker optional) or the array [start, end, speaker, text].
Result<Segment> segment_from_json(const nlohmann::json & json);

// Parses JSON text, refusing any object that repeats a key ("duplicate field `{}`").
Result<nlohmann::json> parse_json_strict(std::string_view text);

// A segment from JSON text.
Result<Segment> read_segment(std::string_view text);

}  // namespace orvel
