/*
 * Turns the decoder's marked-up text into timed segments with speakers. install_transcript is the
 * entry: it keeps the raw text, has parse_diarized_transcript scan it once from left to right into
 * turns, and falls back to a single segment if there are none. Missing times are repaired after
 * the scan, when both neighbours of a turn are known. apply_result_policy runs last and removes
 * what the caller did not ask for, so parsing does not depend on the run's settings.
 */
#include "arch/moss/transcript.h"

#include <cmath>

namespace transcribe::moss {
namespace {

// A start or end of -1 means the text gave none; repair_times replaces it.
struct Turn {
    int64_t start = -1;
    int64_t end = -1;
    int32_t speaker = 0;
    std::string text;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[<seconds>]" or "[<seconds>.<fraction>]" at p: the milliseconds, rounded
// at the fourth fraction digit, and the position after the ']'.
bool try_time(const std::string & s, size_t p, int64_t & ms, size_t & end) {
    const size_t n = s.size();
    if (p + 1 >= n || s[p] != '[' || !is_digit(s[p + 1])) return false;
    size_t i = p + 1;
    int64_t whole = 0;
    while (i < n && is_digit(s[i])) {
        // Keeps the next step in range: 922337203685477579 * 10 + 9 is still below the 64-bit
        // maximum.
        if (whole > 922337203685477579LL) return false;
        whole = whole * 10 + (s[i] - '0');
        ++i;
    }
    if (i >= n) return false;
    int64_t frac = 0, carry = 0;
    if (s[i] == '.') {
        ++i;
        if (i >= n || !is_digit(s[i])) return false;
        int digits = 0;
        for (; i < n && is_digit(s[i]); ++i, ++digits) {
            // "[3.5267]" gives frac 526 and carry 1, so 3527 ms. Digits after the fourth are read
            // but do not count.
            if (digits < 3) frac = frac * 10 + (s[i] - '0');
            else if (digits == 3) carry = s[i] >= '5' ? 1 : 0;
        }
        // Pads short fractions to milliseconds: ".5" becomes 500, not 5.
        for (int d = digits; d < 3; ++d) frac *= 10;
    }
    if (i >= n || s[i] != ']') return false;
    // The bound is one below the 64-bit maximum, which leaves room for the carry.
    if (whole > (9223372036854775806LL - frac) / 1000) return false;
    ms = whole * 1000 + frac + carry;
    end = i + 1;
    return true;
}

// "[S<n>]" with n from 1 at p: n and the position after the ']'.
bool try_speaker(const std::string & s, size_t p, int32_t & speaker, size_t & end) {
    const size_t n = s.size();
    if (p + 2 >= n || s[p] != '[' || s[p + 1] != 'S' || !is_digit(s[p + 2])) return false;
    size_t i = p + 2;
    int64_t v = 0;
    while (i < n && is_digit(s[i])) {
        v = v * 10 + (s[i] - '0');
        // Tested after each digit, so v stays below 2^31 and the multiplication cannot overflow
        // however long the number is.
        if (v >= 2147483648LL) return false;
        ++i;
    }
    // "[S0]" is refused, since 0 is the speaker id apply_result_policy writes to mean none.
    if (i >= n || s[i] != ']' || v < 1) return false;
    speaker = static_cast<int32_t>(v);
    end = i + 1;
    return true;
}

std::string trimmed(const std::string & s) {
    const char * ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Needs at least one turn. Starts are filled forwards first, because the backward pass takes a
// missing end from the next turn's start. With starts {1000, -1}, no ends and a duration of 9000,
// the second turn becomes 1000 to 9000 and the first 1000 to 1000.
void repair_times(std::vector<Turn> & turns, int64_t duration_ms) {
    if (turns.front().start < 0) turns.front().start = 0;
    for (size_t i = 1; i < turns.size(); ++i) {
        if (turns[i].start < 0) turns[i].start = turns[i - 1].end >= 0 ? turns[i - 1].end : turns[i - 1].start;
        if (turns[i].start < 0) turns[i].start = 0;
    }
    for (size_t i = turns.size(); i-- > 0;) {
        if (turns[i].end < 0) turns[i].end = i + 1 < turns.size() ? turns[i + 1].start : duration_ms;
        // An end before its start, as when marks run backwards, is raised to the start, so no turn
        // has a negative length.
        if (turns[i].end < turns[i].start) turns[i].end = turns[i].start;
    }
}

}  // namespace

bool parse_diarized_transcript(const std::string & text, int64_t duration_ms, Segments & segments,
                               SpeakerSegments & speakers, std::string & full_text) {
    std::vector<Turn> turns;
    Turn turn;
    bool open = false;
    std::string loose;
    const auto close = [&](int64_t end) {
        if (!open) return;
        turn.end = end;
        turns.push_back(std::move(turn));
        open = false;
    };
    const auto start = [&](int64_t at, int32_t speaker) {
        turn = Turn{at, -1, speaker, {}};
        open = true;
    };
    // Inside the loop, a close is followed by a new start unless the text is at its end, so loose
    // holds just the words before the first turn.
    const auto put = [&](const std::string & piece) { (open ? turn.text : loose) += piece; };
    size_t p = 0;
    // "Hi [0.5][S1] yes [1.2][1.4][S2] no [2]" leaves "Hi " loose and gives speaker 1 from 500 to
    // 1200 ms and speaker 2 from 1400 to 2000 ms.
    while (p < text.size()) {
        int64_t t = 0, t2 = 0;
        size_t e = 0, e2 = 0, after = 0;
        int32_t speaker = 0;
        if (text[p] != '[') {
            put(std::string(1, text[p++]));
        } else if (!try_time(text, p, t, e)) {
            if (try_speaker(text, p, speaker, after)) {
                // A tag without a time ends the open turn at an unknown point; both gaps are left
                // to repair_times.
                close(-1);
                start(-1, speaker);
                p = after;
            } else {
                put("[");
                ++p;
            }
        } else if (try_speaker(text, e, speaker, after)) {
            // A single time before a tag serves as the end of the old turn and the start of the
            // new one.
            close(t);
            start(t, speaker);
            p = after;
        } else if (try_time(text, e, t2, e2) && try_speaker(text, e2, speaker, after)) {
            if (open) {
                close(t);
                start(t2, speaker);
                p = after;
            } else {
                // With no turn to end, the first time is kept as plain text, and the next pass
                // reads the second one together with its tag.
                loose += text.substr(p, e - p);
                p = e;
            }
        } else if (e >= text.size() && open) {
            close(t);
            p = e;
        } else {
            // A time with no tag after it, in mid-text, is taken as spoken words and kept.
            put(text.substr(p, e - p));
            p = e;
        }
    }
    close(-1);
    // Returns before the outputs are cleared, so they stay untouched when no turn is found.
    if (turns.empty()) return false;
    repair_times(turns, duration_ms);

    segments.clear();
    speakers.clear();
    full_text.clear();
    const auto append = [&](const std::string & piece) {
        if (piece.empty()) return;
        if (!full_text.empty()) full_text += ' ';
        full_text += piece;
    };
    if (const std::string lead = trimmed(loose); !lead.empty()) {
        transcribe_session::SegmentEntry s;
        s.text = lead;
        s.t1_ms = turns.front().start;
        segments.push_back(std::move(s));
        append(lead);
    }
    for (const Turn & t : turns) {
        transcribe_session::SegmentEntry s;
        s.text = trimmed(t.text);
        s.t0_ms = t.start;
        s.t1_ms = t.end;
        s.speaker_id = t.speaker;
        // Has to come before the move below, which may empty s.text. A turn without words still
        // gets its segment but adds nothing to the full text.
        append(s.text);
        segments.push_back(std::move(s));
        speakers.push_back({t.start, t.end, t.speaker, NAN});
    }
    return true;
}

void apply_result_policy(const transcribe_run_params * params, Segments & segments, SpeakerSegments & speakers) {
    const bool timed = params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE;
    if (params != nullptr && params->diarize == TRANSCRIBE_TOGGLE_ON) {
        if (timed) return;
        for (auto & s : segments) s.t0_ms = s.t1_ms = 0;
        for (auto & s : speakers) s.t0_ms = s.t1_ms = 0;
        return;
    }
    speakers.clear();
    for (auto & s : segments) {
        s.speaker_id = 0;
        if (!timed) s.t0_ms = s.t1_ms = 0;
    }
}

int32_t returned_timestamp_kind(const transcribe_run_params * params) {
    // Any requested kind comes back as segment, as the marks time turns, not words.
    return params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_SEGMENT
                                                                                 : TRANSCRIBE_TIMESTAMPS_NONE;
}

void install_transcript(transcribe_session & session, const transcribe_run_params * params, const std::string & text,
                        int64_t duration_ms) {
    session.raw_text = text;
    if (parse_diarized_transcript(text, duration_ms, session.segments, session.speaker_segments, session.full_text)) {
        apply_result_policy(params, session.segments, session.speaker_segments);
        session.timestamp_kind = returned_timestamp_kind(params);
        return;
    }
    session.full_text = text;
    session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    transcribe_session::SegmentEntry s;
    s.text = text;
    s.t1_ms = duration_ms;
    session.segments.assign(1, std::move(s));
}

}  // namespace transcribe::moss
