/*
 * Turns decoded text into result fields. finalize_granite_result tries the forms the request asked
 * for, word times before speaker turns, and falls back to one segment over the whole duration when
 * no usable tags are found. time_tag and speaker_tag test for a tag at one position and write
 * their outputs only on a match, so text that merely resembles a tag stays in the transcript.
 */
#include "arch/granite_speech/transcript.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace transcribe::granite {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string trim(const std::string & s) {
    size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "[T:" spaces digits spaces "]" at i: its value and the position after it.
bool time_tag(const std::string & s, size_t i, int64_t & value, size_t & end) {
    // compare stops at the end of the string, so a tag cut off there is a mismatch; i itself must
    // not lie beyond the end.
    if (s.compare(i, 3, "[T:") != 0) return false;
    size_t j = i + 3;
    while (j < s.size() && space(s[j])) ++j;
    const size_t first = j;
    int64_t v = 0;
    // The cap leaves room for the caller's multiplication by 10, however many digits there are.
    for (; j < s.size() && digit(s[j]); ++j) v = std::min<int64_t>(v * 10 + (s[j] - '0'), INT64_MAX / 100);
    if (j == first) return false;
    while (j < s.size() && space(s[j])) ++j;
    if (j >= s.size() || s[j] != ']') return false;
    value = v;
    end = j + 1;
    return true;
}

// "[Speaker " digits (1 .. INT_MAX) "]", with ":" and then " " taken along.
bool speaker_tag(const std::string & s, size_t i, int32_t & speaker, size_t & end) {
    constexpr size_t kOpen = 9;  // "[Speaker "
    if (s.compare(i, kOpen, "[Speaker ") != 0) return false;
    size_t j = i + kOpen;
    const size_t first = j;
    int64_t v = 0;
    // Larger numbers stick at INT_MAX + 1 and are refused below. So is 0, which
    // split_speaker_turns uses for text before the first tag.
    for (; j < s.size() && digit(s[j]); ++j) v = std::min<int64_t>(v * 10 + (s[j] - '0'), int64_t{INT_MAX} + 1);
    if (j == first || v < 1 || v > INT_MAX || j >= s.size() || s[j] != ']') return false;
    ++j;
    if (j < s.size() && s[j] == ':') {
        ++j;
        if (j < s.size() && s[j] == ' ') ++j;
    }
    speaker = static_cast<int32_t>(v);
    end = j;
    return true;
}

// A lone "_" is no word, but its tag still moves the time on: "hello [T:45] _ [T:60] world [T:82]"
// gives hello from 0 to 450 ms and world from 600 to 820 ms.
bool is_word(const std::string & text) { return !text.empty() && text != "_"; }

}  // namespace

// A tag closes the text collected since the previous one, and that text starts at the previous
// tag's time. Both lists are appended to, and are left alone when no word is found.
std::string parse_granite_word_timestamps(const std::string & text, int64_t duration_ms,
                                          std::vector<transcribe_session::WordEntry> & words,
                                          std::vector<transcribe_session::SegmentEntry> & segments) {
    std::vector<transcribe_session::WordEntry> found;
    std::string buffer;
    int64_t previous = -1, previous_ms = 0, wraps = 0;
    for (size_t i = 0; i < text.size();) {
        int64_t value = 0;
        size_t end = 0;
        if (text[i] != '[' || !time_tag(text, i, value, end)) {
            buffer += text[i++];
            continue;
        }
        // A drop in value is taken as the count restarting after 1000 centiseconds: 990 followed
        // by 15 gives (1000 + 15) * 10 = 10150 ms. An equal value is not a drop.
        if (previous >= 0 && value < previous) ++wraps;
        const int64_t ms = (wraps * 1000 + value) * 10;
        if (const std::string word = trim(buffer); is_word(word)) found.push_back({word, previous_ms, ms});
        buffer.clear();
        previous = value;
        previous_ms = ms;
        i = end;
    }
    // Text after the last tag ends at the duration, or at its own start if that is later.
    if (const std::string word = trim(buffer); is_word(word))
        found.push_back({word, previous_ms, std::max(previous_ms, duration_ms)});
    std::string joined;
    for (const auto & w : found) joined += (joined.empty() ? "" : " ") + w.text;
    if (found.empty()) return joined;
    transcribe_session::SegmentEntry segment;
    segment.text = joined;
    segment.t0_ms = found.front().t0_ms;
    segment.t1_ms = found.back().t1_ms;
    segment.n_words = static_cast<int32_t>(found.size());
    segment.first_word = 0;
    words.insert(words.end(), found.begin(), found.end());
    segments.push_back(segment);
    return joined;
}

bool split_speaker_turns(const std::string & text, std::vector<transcribe_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers, std::string & out) {
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    // The first turn, speaker 0, collects text before any tag, so a size of 1 below means that no
    // tag was found. The function then returns with the outputs untouched, and the caller fills
    // them in the plain form.
    std::vector<Turn> turns{{0, ""}};
    for (size_t i = 0; i < text.size();) {
        int32_t speaker = 0;
        size_t end = 0;
        if (text[i] == '[' && speaker_tag(text, i, speaker, end)) {
            turns.push_back({speaker, ""});
            i = end;
        } else {
            turns.back().text += text[i++];
        }
    }
    if (turns.size() == 1) return false;
    segments.clear();
    speakers.clear();
    out.clear();
    for (const Turn & t : turns) {
        const std::string said = trim(t.text);
        // Blank text before the first tag is dropped, while a tagged turn without words keeps its
        // empty segment.
        if (t.speaker == 0 && said.empty()) continue;
        transcribe_session::SegmentEntry segment;
        segment.text = said;
        segment.speaker_id = t.speaker;
        segments.push_back(segment);
        if (!out.empty() && !said.empty()) out += ' ';
        out += said;
        // The text supplies only the speaker number for this entry; the other fields get 0, 0 and
        // NaN.
        if (t.speaker >= 1) speakers.push_back({0, 0, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

template <class Result>
void finalize_granite_result(const transcribe_model & model, const transcribe_run_params * params,
                             const std::string & decoded, int64_t duration_ms, Result & out) {
    out.raw_text = decoded;
    const bool words = params != nullptr && model.caps.timestamp_granularity == TRANSCRIBE_TIMESTAMPS_WORD &&
                       params->task == TRANSCRIBE_TASK_TRANSCRIBE && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
    if (words) {
        const size_t before = out.words.size();
        std::string text = parse_granite_word_timestamps(decoded, duration_ms, out.words, out.segments);
        // Growth is compared, not emptiness, because the parser appends. Without a new word the
        // text is treated as if no times had been requested.
        if (out.words.size() > before) {
            out.full_text = std::move(text);
            out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
            return;
        }
    }
    out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    if (diarize_requested(&model, params) && split_speaker_turns(decoded, out.segments, out.speaker_segments, out.full_text))
        return;
    out.full_text = decoded;
    transcribe_session::SegmentEntry segment;
    segment.text = decoded;
    segment.t1_ms = duration_ms;
    out.segments.push_back(segment);
}

// The template body is visible only in this file, so a result type used elsewhere needs an
// instantiation here or its callers fail to link.
template void finalize_granite_result<GraniteSession>(const transcribe_model &, const transcribe_run_params *,
                                                      const std::string &, int64_t, GraniteSession &);
template void finalize_granite_result<transcribe_session::ResultSet>(const transcribe_model &,
                                                                     const transcribe_run_params *,
                                                                     const std::string &, int64_t,
                                                                     transcribe_session::ResultSet &);

}  // namespace transcribe::granite
