// Phrases of a transcript and the names of its speakers.
#pragma once

#include "core/error.h"
#include "core/json.h"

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

// A segment from an object (keys in any order, speaker optional or null) or the array
// [start, end, speaker, text], as every record is read (json::Record).
Result<Segment> read_segment(const json::Value & value);

}  // namespace orvel
