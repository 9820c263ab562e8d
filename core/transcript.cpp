#include "core/transcript.h"

#include "core/json.h"
#include "core/text.h"

#include <limits>
#include <set>

namespace orvel {

std::optional<std::string> Speakers::name(std::optional<std::uint32_t> speaker) const {
    if (!speaker) return std::nullopt;
    if (const auto it = find(*speaker); it != end()) {
        const auto trimmed = text::trim(it->second);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "Спикер " + std::to_string(std::uint64_t{*speaker} + 1);
}

std::vector<Segment> turns(const std::vector<Segment> & segments, std::size_t limit) {
    std::vector<Segment> out;
    for (const Segment & s : segments) {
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

Error invalid_type(std::string_view field, std::string_view expected) {
    return Error("invalid type for field `" + std::string(field) + "`: expected " + std::string(expected));
}

Result<std::int64_t> read_time(const nlohmann::json & value, std::string_view field) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
        return std::unexpected(invalid_type(field, "a 64-bit integer"));
    if (!value.is_number_integer()) return std::unexpected(invalid_type(field, "an integer"));
    return value.get<std::int64_t>();
}

Result<std::optional<std::uint32_t>> read_speaker(const nlohmann::json & value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(invalid_type("speaker", "a speaker number or null"));
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

Result<Segment> build(const nlohmann::json & start, const nlohmann::json & end, const nlohmann::json & speaker,
                      const nlohmann::json & text) {
    Segment segment;
    auto s = read_time(start, "start");
    if (!s) return std::unexpected(s.error());
    auto e = read_time(end, "end");
    if (!e) return std::unexpected(e.error());
    auto who = read_speaker(speaker);
    if (!who) return std::unexpected(who.error());
    if (!text.is_string()) return std::unexpected(invalid_type("text", "a string"));
    return Segment{*s, *e, *who, text.get<std::string>()};
}

}  // namespace

Result<Segment> segment_from_json(const nlohmann::json & json) {
    if (json.is_array()) {
        if (json.size() != 4)
            return std::unexpected(Error("invalid length " + std::to_string(json.size()) + ", expected 4 elements"));
        return build(json[0], json[1], json[2], json[3]);
    }
    if (!json.is_object()) return std::unexpected(Error("invalid type: expected a segment object or array"));
    for (const char * field : {"start", "end", "text"})
        if (!json.contains(field)) return std::unexpected(Error("missing field `" + std::string(field) + "`"));
    const nlohmann::json none;
    return build(json["start"], json["end"], json.contains("speaker") ? json["speaker"] : none, json["text"]);
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    const auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json & parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) open_objects.emplace_back();
        if (event == Event::object_end) open_objects.pop_back();
        if (event == Event::key && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
            duplicate = parsed.get<std::string>();
        return true;
    };
    nlohmann::json json = nlohmann::json::parse(text, check, false);
    if (json.is_discarded()) return std::unexpected(Error("invalid JSON"));
    if (duplicate) return std::unexpected(Error("duplicate field `" + *duplicate + "`"));
    return json;
}

Result<Segment> read_segment(std::string_view text) {
    auto json = parse_json_strict(text);
    if (!json) return std::unexpected(json.error());
    return segment_from_json(*json);
}

}  // namespace orvel
