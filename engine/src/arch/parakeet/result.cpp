/*
 * Builds the offline result from a decoder's raw tokens. One pass filters and times the tokens, a
 * second groups them into words, and a single segment then spans them all. The granularity cut
 * comes last, because word and segment times are taken from token entries that it may delete.
 * Entries are appended, so the session's result must be empty on entry.
 */
#include "arch/parakeet/result.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace transcribe::parakeet {
namespace {

constexpr char kWordMarker[] = "\xE2\x96\x81";  // U+2581

bool opens_word(const std::string & piece) { return piece.size() >= 3 && piece.compare(0, 3, kWordMarker) == 0; }

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// <ll-Rr>: two or three lowercase letters, a dash, two to four letters.
bool is_locale_tag(const std::string & piece) {
    // Seven bytes is the shortest tag, as in <en-US>: two brackets, two letters, a dash and two
    // letters.
    if (piece.size() < 7 || piece.front() != '<' || piece.back() != '>') return false;
    const std::string inner = piece.substr(1, piece.size() - 2);
    const size_t dash = inner.find('-');
    if (dash == std::string::npos || dash < 2 || dash > 3) return false;
    for (size_t i = 0; i < dash; ++i)
        if (!ascii_lower(inner[i])) return false;
    const size_t region = inner.size() - dash - 1;
    if (region < 2 || region > 4) return false;
    // The region may mix cases, unlike the language part. The cast matters because isalpha is
    // undefined for negative char values, which UTF-8 bytes can be.
    for (size_t i = dash + 1; i < inner.size(); ++i)
        if (!std::isalpha(static_cast<unsigned char>(inner[i]))) return false;
    return true;
}

std::string decode(const Tokenizer & tok, const std::vector<int32_t> & ids, size_t first, size_t count) {
    return tok.decode(ids.data() + first, static_cast<int32_t>(count));
}

}  // namespace

double frame_ms(const ParakeetHParams & hp) {
    // With factor 8, hop 160 and 16000 Hz this is 8 * 1000 * 160 / 16000 = 80 ms.
    return static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.frontend.hop_length / hp.frontend.sample_rate;
}

bool is_strippable_special(const Tokenizer & tokenizer, int32_t id) {
    return tokenizer.is_strippable_special(id) || (id >= 0 && is_locale_tag(tokenizer.token(id)));
}

void normalize_transcript_whitespace(std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s = out.substr(first, out.find_last_not_of(' ') - first + 1);
}

int32_t resolve_timestamps(const transcribe_model & m, const transcribe_run_params * params) {
    const int32_t requested = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
    return requested == TRANSCRIBE_TIMESTAMPS_AUTO ? m.caps.timestamp_granularity : requested;
}

void apply_granularity(transcribe_session & s, int32_t timestamps) {
    // The tests cascade and rely on the constants rising from coarse to fine. Counts and first
    // indices are zeroed with each list, so no surviving entry points into a cleared one.
    if (timestamps <= TRANSCRIBE_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (auto & w : s.words) w.first_token = w.n_tokens = 0;
        for (auto & seg : s.segments) seg.first_token = seg.n_tokens = 0;
    }
    if (timestamps <= TRANSCRIBE_TIMESTAMPS_SEGMENT) {
        s.words.clear();
        for (auto & seg : s.segments) seg.first_word = seg.n_words = 0;
    }
    if (timestamps == TRANSCRIBE_TIMESTAMPS_NONE)
        for (auto & seg : s.segments) seg.t0_ms = seg.t1_ms = 0;
    s.timestamp_kind = timestamps;
    s.has_result = true;
}

transcribe_status build_result_from_raw_tokens(ParakeetSession & s, const ParakeetModel & m,
                                               const transcribe_run_params & params, int64_t end_ms) {
    const Tokenizer & tok = *m.tokenizer();
    const double ms = frame_ms(m.hparams);
    std::vector<int32_t> kept, raw;
    s.tokens.reserve(s.raw_tokens.size());
    for (const TdtToken & t : s.raw_tokens) {
        raw.push_back(t.id);
        if (!params.keep_special_tokens && is_strippable_special(tok, t.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.confidence;
        // The end is clamped first and the start then clamped to it, which keeps t0 <= t1 <=
        // end_ms. At 80 ms per frame, frame 124 with duration 4 and a 10000 ms clip gives 10240
        // cut to 10000, and a start of 9920.
        e.t1_ms = std::min<int64_t>(std::llround((static_cast<double>(t.frame) + t.duration) * ms), end_ms);
        e.t0_ms = std::min<int64_t>(std::llround(t.frame * ms), e.t1_ms);
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    // Returning here also skips the raw text, even if stripped tokens were seen.
    if (kept.empty()) return TRANSCRIBE_OK;

    // The first token opens a word; so does every later piece with the marker.
    size_t first = 0;
    // Closes the word over the half-open range [first, end), which must not be empty. kept[i] and
    // s.tokens[i] describe the same token, so one index serves both.
    const auto close_word = [&](size_t end) {
        transcribe_session::WordEntry w;
        w.text = decode(tok, kept, first, end - first);
        if (!w.text.empty() && w.text.front() == ' ') w.text.erase(0, 1);
        w.t0_ms = s.tokens[first].t0_ms;
        w.t1_ms = s.tokens[end - 1].t1_ms;
        w.first_token = static_cast<int32_t>(first);
        w.n_tokens = static_cast<int32_t>(end - first);
        s.words.push_back(std::move(w));
        first = end;
    };
    for (size_t i = 0; i < kept.size(); ++i) {
        // The word is closed before token i gets its index, so that token already belongs to the
        // next word. For three pieces where the first and third carry the marker, the word closed
        // at i = 2 has two tokens and token 2 gets word_index 1.
        if (i > 0 && opens_word(tok.token(kept[i]))) close_word(i);
        s.tokens[i].word_index = static_cast<int32_t>(s.words.size());
    }
    // No marker follows the last word, so it is closed by hand.
    close_word(kept.size());

    s.full_text = decode(tok, kept, 0, kept.size());
    normalize_transcript_whitespace(s.full_text);
    // Raw text keeps the stripped specials and its original spacing.
    s.raw_text = decode(tok, raw, 0, raw.size());
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    seg.t0_ms = s.tokens.front().t0_ms;
    seg.t1_ms = s.tokens.back().t1_ms;
    seg.n_words = static_cast<int32_t>(s.words.size());
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(seg));
    apply_granularity(s, resolve_timestamps(m, &params));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
