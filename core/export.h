// Transcript documents: plain text, Markdown, SRT, WebVTT and JSON.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/transcript.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

class Format {
public:
    enum Value : std::uint8_t { txt, md, srt, vtt, json };

    constexpr Format() = default;
    constexpr Format(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly one of the five names, lower case and without a dot.
    static std::optional<Format> from_extension(std::string_view text);
    // The name, which is also the file extension.
    std::string_view name() const;
    // Every format's name, in the order of the members.
    static std::span<const std::string_view> names();

private:
    Value value_ = txt;
};

// JSON: the name as a string.
template <class Json>
void to_json(Json & out, Format format) {
    out = format.name();
}

// The exact name, as every choice is read (json::read_name): "enum Format".
Result<Format> read_format(const json::Value & value);

namespace exports {

// Turns joined for reading are capped at this many characters.
inline constexpr std::size_t turn_limit = 1200;

// The document in the format; ill-formed UTF-8 in the texts is repaired as utf8::repaired does.
std::string render(Format format, std::string_view title, const std::vector<Segment> & segments,
                   const Speakers & names);

// "Name: text", or the text alone without a speaker.
std::string named(const Segment & segment, const Speakers & names);

// hh:mm:ss, hours unwrapped.
std::string clock(std::int64_t ms);

// The clock, the separator and three digits of milliseconds.
std::string sub_clock(std::int64_t ms, char separator);

}  // namespace exports
}  // namespace orvel
