// Conversions between engine records and texts and the binding's owned values.
#pragma once

#include "binding/error.h"
#include "binding/result.h"
#include "transcribe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::binding {

// An engine text as valid UTF-8, repaired by utf8::repaired; NULL reads as empty.
std::string from_engine_text(const char * text);
// As from_engine_text, but NULL and empty read as no text.
std::optional<std::string> optional_engine_text(const char * text);
// Copies of the engine's array of texts; a NULL array gives an empty list.
std::vector<std::string> engine_texts(const char * const * texts, std::int32_t count);

TimestampKind timestamp_kind_from(std::int32_t value);

// A zero-terminated copy for the engine; its buffer stays put when the owner moves.
class CText {
public:
    // Nul when the text holds a zero byte.
    static Result<CText> from(std::string_view text);
    const char * get() const { return bytes_.data(); }

private:
    std::vector<char> bytes_;
};

// The engine's counts are 32-bit: InvalidArgument "length {} exceeds i32::MAX" past that.
Result<std::int32_t> engine_length(std::size_t length);

result::Segment from_raw(const transcribe_segment & raw);
result::Word from_raw(const transcribe_word & raw);
Token from_raw(const transcribe_token & raw);
SpeakerSegment from_raw(const transcribe_speaker_segment & raw);

}  // namespace orvel::binding
