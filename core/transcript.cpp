/*
 * Turns recognised phrases into speaker turns and display names, and carries a phrase to and from
 * JSON. Writing names each key, while reading goes through a shape whose field order supplies the
 * indexes used to fetch values.
 */
#include "core/transcript.h"

#include "core/json.h"
#include "core/text.h"

#include <array>

namespace orvel {

std::optional<std::string> Speakers::name(std::optional<std::uint32_t> speaker) const {
    if (!speaker) return std::nullopt;
    if (const auto it = find(*speaker); it != end()) {
        const auto trimmed = text::trim(it->second);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Widening before the addition keeps index 4294967295 from wrapping to 0; index 0 gives number
    // 1. A stored name of blanks alone also ends up here.
    return "Спикер " + std::to_string(std::uint64_t{*speaker} + 1);
}

std::vector<Segment> turns(const std::vector<Segment> & segments, std::size_t limit) {
    std::vector<Segment> out;
    for (const Segment & s : segments) {
        // Two absent speakers compare equal, so unattributed phrases join too. The blank is not
        // counted: with limit 10, lengths 4 and 5 join into 10 characters, while 5 and 5 stay
        // apart. A single phrase over the limit is kept whole.
        if (!out.empty() && out.back().speaker == s.speaker &&
            text::chars(out.back().text) + text::chars(s.text) < limit) {
            out.back().text += ' ';
            out.back().text += s.text;
            out.back().end = s.end;
        } else {
            out.push_back(s);
        }
    }
    return out;
}

void write_segment(json::Writer & out, const Segment & segment) {
    out.begin_object().key("start").integer(segment.start).key("end").integer(segment.end).key("speaker");
    // Tests presence, not value, so speaker 0 is written as 0 rather than null.
    if (segment.speaker) {
        out.integer(*segment.speaker);
    } else {
        out.null();
    }
    out.key("text").string(segment.text).end_object();
}

std::string segment_json(const Segment & segment) {
    json::Writer out;
    write_segment(out, segment);
    return out.text();
}

namespace {

// The positions here are the indexes `read_segment` passes to `get` and `maybe`; reorder both
// together.
constexpr std::array<json::Field, 4> segment_fields{{{"start"}, {"end"}, {"speaker", true}, {"text"}}};
constexpr json::Shape segment_shape{"struct Segment", segment_fields};

}  // namespace

Result<Segment> read_segment(const json::Value & value) {
    auto record = json::Record::read(value, segment_shape);
    if (!record) return failure(record);
    Segment segment{record->get(0, json::read_i64), record->get(1, json::read_i64), record->maybe(2, json::read_u32),
                    record->get(3, json::read_string)};
    return std::move(*record).result(std::move(segment));
}

}  // namespace orvel
