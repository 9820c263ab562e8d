// Owned copies of what one engine run produced; valid after the session is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::binding {

// The engine's timestamp kinds, by their engine numbers 0 to 4.
enum class TimestampKind : std::uint8_t { None = 0, Auto = 1, Segment = 2, Word = 3, Token = 4 };

namespace result {

// One segment as the engine cut the text; indexes point into the word and token lists.
struct Segment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t first_word = 0;
    std::int32_t n_words = 0;
    std::int32_t first_token = 0;
    std::int32_t n_tokens = 0;
    std::string text;
    std::int32_t speaker_id = 0;
    bool operator==(const Segment &) const = default;
};

// One word as the engine joined it.
struct Word {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t seg_index = 0;
    std::int32_t first_token = 0;
    std::int32_t n_tokens = 0;
    std::string text;
    bool operator==(const Word &) const = default;
};

}  // namespace result

struct Token {
    std::int32_t id = 0;
    float p = 0;
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t seg_index = 0;
    std::int32_t word_index = 0;
    std::string text;  // the piece, with any leading blank or U+2581
    bool operator==(const Token &) const = default;
};

// Speakers are numbered from 1, as the engine gives them.
struct SpeakerSegment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t speaker_id = 0;
    float p = 0;  // NaN from the diarisers
};

struct Timings {
    float load_ms = 0;
    float mel_ms = 0;
    float encode_ms = 0;
    float decode_ms = 0;
};

struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language;
    TimestampKind timestamp_kind = TimestampKind::None;
    std::vector<result::Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<result::Word> words;
    std::vector<Token> tokens;
    Timings timings;
};

}  // namespace orvel::binding
