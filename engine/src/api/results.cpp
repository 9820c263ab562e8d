// Read-back of a recognition session's last result into caller structures.
#include "api/results.h"

#include "base/model.h"
#include "base/params.h"
#include "base/session.h"

#include <vector>

namespace transcribe {
namespace {

// The gate for texts, counts and records: a NULL session and a session without a result look the
// same to callers, namely empty.
bool has_result(const transcribe_session * session) { return session != nullptr && session->has_result; }

// Takes a pointer to member so that one function serves all the text fields. The returned pointer
// belongs to the session's string and goes stale when that string changes or the session is freed.
// It is never NULL, so callers can print it directly.
const char * text_or_empty(const transcribe_session * session, const std::string transcribe_session::*field) {
    return has_result(session) ? (session->*field).c_str() : "";
}

// The record type is deduced from the pointer to member, so each list is counted under the same
// has_result rule that record() applies. A loop from 0 to this count therefore gets a record at
// each step.
template <class Entry>
int count(const transcribe_session * session, const std::vector<Entry> transcribe_session::*records) {
    return has_result(session) ? static_cast<int>((session->*records).size()) : 0;
}

// The record at index, or NULL when there is none to hand out.
template <class Entry>
const Entry * record(const transcribe_session * session, const std::vector<Entry> transcribe_session::*records,
                     int index) {
    // Negative indexes are refused before the cast to size_t below, which would otherwise turn
    // them into large positive ones.
    if (!has_result(session) || index < 0) return nullptr;
    const std::vector<Entry> & list = session->*records;
    return static_cast<size_t>(index) < list.size() ? &list[static_cast<size_t>(index)] : nullptr;
}

// Refuses a NULL or short structure; otherwise writes the value (all zeros
// when there is no record) within the caller's size.
template <class Out, class Entry, class Fill>
transcribe_status hand_out(Out * out, const Entry * entry, Fill fill) {
    // The order matters: NULL before the size is read, and the size before anything is written. A
    // missing record is not an error, so an index past the end returns TRANSCRIBE_OK with a zeroed
    // value, and text pointers in it are NULL rather than an empty string.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!covers(*out, StructRule<Out>::min_size)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The value is built in a full local structure, so fill may set each field it knows; copy_out
    // then deals with how much of it the caller has room for.
    Out value{};
    if (entry != nullptr) fill(*entry, value);
    return copy_out(value, out);
}

void fill_speaker_segment(const SpeakerSegmentEntry & e, transcribe_speaker_segment & v) {
    v.t0_ms = e.t0_ms;
    v.t1_ms = e.t1_ms;
    v.speaker_id = e.speaker_id;
    v.score = e.score;
}

}  // namespace

// Takes the entry rather than a session, so recognition and diarisation sessions can share it
// although they keep their segments in different types.
transcribe_status get_speaker_segment(const SpeakerSegmentEntry * entry, transcribe_speaker_segment * out) {
    return hand_out(out, entry, fill_speaker_segment);
}

}  // namespace transcribe

using transcribe::count;
using transcribe::hand_out;
using transcribe::record;
using transcribe::text_or_empty;

extern "C" {

// Reads its flag without asking for has_result, so it can report truncation even when the session
// holds no result.
bool transcribe_was_truncated(const transcribe_session * session) { return session != nullptr && session->truncated; }

const char * transcribe_full_text(const transcribe_session * session) {
    return text_or_empty(session, &transcribe_session::full_text);
}

const char * transcribe_raw_text(const transcribe_session * session) {
    return text_or_empty(session, &transcribe_session::raw_text);
}

const char * transcribe_detected_language(const transcribe_session * session) {
    return text_or_empty(session, &transcribe_session::detected_language);
}

int transcribe_returned_timestamp_kind(const transcribe_session * session) {
    return transcribe::has_result(session) ? session->timestamp_kind : 0;
}

int transcribe_n_segments(const transcribe_session * session) { return count(session, &transcribe_session::segments); }
int transcribe_n_words(const transcribe_session * session) { return count(session, &transcribe_session::words); }
int transcribe_n_tokens(const transcribe_session * session) { return count(session, &transcribe_session::tokens); }
int transcribe_n_speaker_segments(const transcribe_session * session) {
    return count(session, &transcribe_session::speaker_segments);
}

transcribe_status transcribe_get_segment(const transcribe_session * session, int index, transcribe_segment * out) {
    // This runs before hand_out has checked anything, so it needs its own NULL test.
    // TRANSCRIBE_MIN_SIZE gives the size a structure must have to include speaker_id.
    const bool with_speaker =
        out != nullptr && transcribe::covers(*out, TRANSCRIBE_MIN_SIZE(transcribe_segment, speaker_id));
    return hand_out(out, record(session, &transcribe_session::segments, index),
                    [&](const transcribe_session::SegmentEntry & e, transcribe_segment & v) {
                        v.t0_ms = e.t0_ms;
                        v.t1_ms = e.t1_ms;
                        v.first_word = e.first_word;
                        v.n_words = e.n_words;
                        v.first_token = e.first_token;
                        v.n_tokens = e.n_tokens;
                        // The text is lent, not copied: the pointer refers to the session's entry
                        // and must not be used after that entry is cleared or the session freed.
                        // The same holds for words and tokens.
                        v.text = e.text.c_str();
                        // For a caller whose structure ends before speaker_id, the field keeps its
                        // zero in the local value.
                        if (with_speaker) v.speaker_id = e.speaker_id;
                    });
}

transcribe_status transcribe_get_word(const transcribe_session * session, int index, transcribe_word * out) {
    return hand_out(out, record(session, &transcribe_session::words, index),
                    [](const transcribe_session::WordEntry & e, transcribe_word & v) {
                        v.t0_ms = e.t0_ms;
                        v.t1_ms = e.t1_ms;
                        v.seg_index = e.seg_index;
                        v.first_token = e.first_token;
                        v.n_tokens = e.n_tokens;
                        v.text = e.text.c_str();
                    });
}

transcribe_status transcribe_get_token(const transcribe_session * session, int index, transcribe_token * out) {
    return hand_out(out, record(session, &transcribe_session::tokens, index),
                    [](const transcribe_session::TokenEntry & e, transcribe_token & v) {
                        v.id = e.id;
                        v.p = e.p;
                        v.t0_ms = e.t0_ms;
                        v.t1_ms = e.t1_ms;
                        v.seg_index = e.seg_index;
                        v.word_index = e.word_index;
                        v.text = e.text.c_str();
                    });
}

transcribe_status transcribe_get_speaker_segment(const transcribe_session * session, int index,
                                                 transcribe_speaker_segment * out) {
    // record() has already turned a bad index or a missing result into NULL, which the shared
    // function writes as zeros.
    return transcribe::get_speaker_segment(record(session, &transcribe_session::speaker_segments, index), out);
}

transcribe_status transcribe_get_timings(const transcribe_session * session, transcribe_timings * out) {
    // Unlike the record accessors, a NULL session is an error here and not a set of zeros.
    if (session == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!transcribe::covers(*out, transcribe::StructRule<transcribe_timings>::min_size))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Microseconds become fractional milliseconds: 1500 us reads as 1.5. The cast comes before the
    // division, so the fraction is kept.
    const auto ms = [](int64_t us) { return static_cast<float>(us) / 1000.0f; };
    transcribe_timings value{};
    // The load time is a property of the model, so it is the same for each session on it; the
    // other three belong to the session and are zeroed when a run starts.
    value.load_ms = session->model != nullptr ? ms(session->model->load_us) : 0.0f;
    value.mel_ms = ms(session->mel_us);
    value.encode_ms = ms(session->encode_us);
    value.decode_ms = ms(session->decode_us);
    return transcribe::copy_out(value, out);
}

}  // extern "C"
