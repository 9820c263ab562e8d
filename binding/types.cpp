/*
 * Carries values across the engine interface in both directions. Engine texts and records come in
 * as owned copies, with texts repaired on the way; texts and lengths go out through CText and
 * engine_length, which refuse what the interface cannot express.
 */
#include "binding/types.h"

#include "common/utf8.h"

#include <cstring>
#include <limits>

namespace orvel::binding {

std::string from_engine_text(const char * text) {
    if (text == nullptr) return {};
    return utf8::repaired(text);
}

std::optional<std::string> optional_engine_text(const char * text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    return from_engine_text(text);
}

std::vector<std::string> engine_texts(const char * const * texts, std::int32_t count) {
    std::vector<std::string> out;
    if (texts == nullptr) return out;
    for (std::int32_t i = 0; i < count; ++i) out.push_back(from_engine_text(texts[i]));
    return out;
}

TimestampKind timestamp_kind_from(std::int32_t value) {
    // Guards the cast: 3 gives Word, while 5 or -1 gives None.
    if (value < 0 || value > 4) return TimestampKind::None;
    return static_cast<TimestampKind>(value);
}

Result<CText> CText::from(std::string_view text) {
    // A zero byte would end the text early for a zero-terminated reader: "ab\0c" is refused with
    // position 2.
    if (const auto zero = text.find('\0'); zero != std::string_view::npos)
        return std::unexpected(Error(NulError{std::string(text), zero}));
    CText out;
    out.bytes_.assign(text.begin(), text.end());
    // Empty text gets this byte too, so get() still points at a terminated string.
    out.bytes_.push_back('\0');
    return out;
}

Result<std::int32_t> engine_length(std::size_t length) {
    // 2147483647 still passes; 2147483648 is refused rather than turned negative by the cast.
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(
            Error(ErrorKind::InvalidArgument, "length " + std::to_string(length) + " exceeds i32::MAX"));
    return static_cast<std::int32_t>(length);
}

// Fields are filled by position, so the order here must follow the struct in result.h; two swapped
// integers would still compile.
result::Segment from_raw(const transcribe_segment & raw) {
    return {raw.t0_ms,       raw.t1_ms,    raw.first_word, raw.n_words, raw.first_token,
            raw.n_tokens,    from_engine_text(raw.text),   raw.speaker_id};
}

result::Word from_raw(const transcribe_word & raw) {
    return {raw.t0_ms, raw.t1_ms, raw.seg_index, raw.first_token, raw.n_tokens, from_engine_text(raw.text)};
}

Token from_raw(const transcribe_token & raw) {
    return {raw.id, raw.p, raw.t0_ms, raw.t1_ms, raw.seg_index, raw.word_index, from_engine_text(raw.text)};
}

SpeakerSegment from_raw(const transcribe_speaker_segment & raw) {
    return {raw.t0_ms, raw.t1_ms, raw.speaker_id, raw.score};
}

}  // namespace orvel::binding
