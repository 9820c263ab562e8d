#include "binding/types.h"

#include <cstring>
#include <limits>

namespace orvel::binding {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `taken`
// gets how many bytes form the invalid sequence's maximal prefix, so that one
// U+FFFD stands for each such prefix.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t & taken) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    taken = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return 0;
        taken = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string from_engine_text(const char * text) {
    if (text == nullptr) return {};
    const std::string_view s(text);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t taken = 0;
        const std::size_t length = sequence_at(s, i, taken);
        if (length > 0) {
            out.append(s.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += taken;
        }
    }
    return out;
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
    if (value < 0 || value > 4) return TimestampKind::None;
    return static_cast<TimestampKind>(value);
}

Result<CText> CText::from(std::string_view text) {
    if (const auto zero = text.find('\0'); zero != std::string_view::npos)
        return std::unexpected(Error(NulError{std::string(text), zero}));
    CText out;
    out.bytes_.assign(text.begin(), text.end());
    out.bytes_.push_back('\0');
    return out;
}

Result<std::int32_t> engine_length(std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(
            Error(ErrorKind::InvalidArgument, "length " + std::to_string(length) + " exceeds i32::MAX"));
    return static_cast<std::int32_t>(length);
}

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
