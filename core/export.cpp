/*
 * Renders transcript segments as a document in one of five formats. render picks the writer: plain
 * text and Markdown first join the segments into turns, while subtitles and JSON keep one entry
 * per segment. The format names come from a single switch, from which a table in member order is
 * built at compile time. Lookups by extension and from JSON find a position in that table and cast
 * it back to a member, so the two orders must agree.
 */
#include "core/export.h"

#include "common/utf8.h"
#include "core/json.h"

#include <array>

namespace orvel {

namespace {

// A switch rather than a list, so that each name stays with its member and a member left
// without one is a warning (an error in CI's builds, which treat warnings so).
constexpr std::string_view name_of(Format::Value format) {
    switch (format) {
    case Format::txt: return "txt";
    case Format::md: return "md";
    case Format::srt: return "srt";
    case Format::vtt: return "vtt";
    case Format::json: return "json";
    }
    // Reached for a number past the last member; the empty view is the stop sign for the count
    // below.
    return {};
}

// The names in the order of the members, as JSON reads a format by its position: as many as
// there are members, which number from 0 up.
constexpr auto format_names = [] {
    // Counts until the first number without a name. The cast is valid one past the last member
    // because the enum has a fixed underlying type. A gap in the numbering would end the count
    // early and cut off the names after it.
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        while (!name_of(static_cast<Format::Value>(n)).empty()) ++n;
        return n;
    }();
    std::array<std::string_view, count> out;
    for (std::size_t i = 0; i < count; ++i) out[i] = name_of(static_cast<Format::Value>(i));
    return out;
}();

// At least `width` digits, zero padded.
std::string padded(std::int64_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Cue text is markup in WebVTT, so a bare "<" would open a tag. Escaping ">" also keeps an arrow
// in the text from reading as a timing line: "-->" becomes "--&gt;".
std::string escaped_vtt(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// 1500 ms gives "1.5" and 2000 ms gives "2.0", so the JSON value keeps a fraction even for whole
// seconds.
std::string seconds(std::int64_t ms) { return json::decimal(static_cast<double>(ms) / 1000.0); }

std::string json_string(std::string_view text) {
    return json::Writer().string(text).text();
}

std::string txt(const std::vector<Segment> & turns, const Speakers & names) {
    std::string out;
    for (const Segment & turn : turns) {
        // The blank line goes between turns, not after each one, so the document ends in the
        // single newline added at the return.
        if (!out.empty()) out += "\n\n";
        out += "[" + exports::clock(turn.start) + "] " + exports::named(turn, names);
    }
    return out + "\n";
}

std::string md(std::string_view title, const std::vector<Segment> & turns, const Speakers & names) {
    std::string out = "# " + std::string(title) + "\n\n";
    for (const Segment & turn : turns) {
        out += "**" + exports::clock(turn.start);
        if (const auto name = names.name(turn.speaker)) out += " · " + *name;
        // The two blanks before the newline are a Markdown hard break; without them the text would
        // run on in the line of the clock.
        out += "**  \n" + turn.text + "\n\n";
    }
    return out;
}

std::string srt(const std::vector<Segment> & segments, const Speakers & names) {
    std::string out;
    std::size_t cue = 0;
    for (const Segment & s : segments) {
        // The counter is raised before it is written, so cues number from 1.
        out += std::to_string(++cue) + "\n" + exports::sub_clock(s.start, ',') + " --> " +
               exports::sub_clock(s.end, ',') + "\n" + exports::named(s, names) + "\n\n";
    }
    return out;
}

std::string vtt(const std::vector<Segment> & segments, const Speakers & names) {
    std::string out = "WEBVTT\n\n";
    for (const Segment & s : segments) {
        out += exports::sub_clock(s.start, '.') + " --> " + exports::sub_clock(s.end, '.') + "\n";
        if (const auto name = names.name(s.speaker)) out += "<v " + escaped_vtt(*name) + ">";
        out += escaped_vtt(s.text) + "\n\n";
    }
    return out;
}

std::string segments_json(const std::vector<Segment> & segments, const Speakers & names) {
    if (segments.empty()) return "[]\n";
    std::string out = "[\n";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment & s = segments[i];
        out += "  {\n    \"start\": " + seconds(s.start) + ",\n    \"end\": " + seconds(s.end) + ",\n";
        // A segment without a speaker name gets no "speaker" key at all, rather than a null.
        if (const auto name = names.name(s.speaker)) out += "    \"speaker\": " + json_string(*name) + ",\n";
        out += "    \"text\": " + json_string(s.text) + "\n  }";
        // JSON allows no comma after the last element, so the last one gets a bare newline.
        out += i + 1 < segments.size() ? ",\n" : "\n";
    }
    return out + "]\n";
}

}  // namespace

std::optional<Format> Format::from_extension(std::string_view text) {
    for (std::size_t i = 0; i < format_names.size(); ++i) {
        if (format_names[i] == text) return Format(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view Format::name() const { return name_of(value_); }

std::span<const std::string_view> Format::names() { return format_names; }

Result<Format> read_format(const json::Value & value) {
    auto index = json::read_name(value, format_names, "enum Format");
    if (!index) return failure(index);
    return Format(static_cast<Format::Value>(*index));
}

namespace exports {

std::string render(Format format, std::string_view title, const std::vector<Segment> & segments,
                   const Speakers & names) {
    // Every piece is set between ASCII marks, so repairing the document once repairs each
    // piece as it stands.
    switch (format) {
    case Format::txt: return utf8::repaired(txt(turns(segments, turn_limit), names));
    case Format::md: return utf8::repaired(md(title, turns(segments, turn_limit), names));
    case Format::srt: return utf8::repaired(srt(segments, names));
    case Format::vtt: return utf8::repaired(vtt(segments, names));
    // Not repaired here, since the JSON writer repairs each string as it quotes it.
    case Format::json: return segments_json(segments, names);
    }
    return {};
}

std::string named(const Segment & segment, const Speakers & names) {
    const auto name = names.name(segment.speaker);
    return name ? *name + ": " + segment.text : segment.text;
}

// Each unit is the total in that unit less what the larger ones hold. For 3'725'000 ms: 1 hour, 62
// - 60 = 2 minutes, 3725 - 62 * 60 = 5 seconds, so "01:02:05". Hours past 99 take more digits.
std::string clock(std::int64_t ms) {
    const std::int64_t hours = ms / 3'600'000;
    const std::int64_t minutes = ms / 60'000 - hours * 60;
    const std::int64_t secs = ms / 1'000 - (ms / 60'000) * 60;
    return padded(hours, 2) + ":" + padded(minutes, 2) + ":" + padded(secs, 2);
}

// 3'725'042 with ',' gives "01:02:05,042". SRT takes a comma here and WebVTT a dot.
std::string sub_clock(std::int64_t ms, char separator) {
    return clock(ms) + separator + padded(ms % 1000, 3);
}

}  // namespace exports
}  // namespace orvel
