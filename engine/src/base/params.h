// The caller-owned structure rules: minimum sizes, copy-in over defaults and
// bounded copy-out.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace transcribe {

// Size a caller's structure must reach: the end of its last required field.
#define TRANSCRIBE_MIN_SIZE(type, last_field) (offsetof(type, last_field) + sizeof(((type *)nullptr)->last_field))

template <class T> struct StructRule;

#define TRANSCRIBE_STRUCT_RULE(type, last_field, init_fn)                              \
    template <> struct StructRule<type> {                                               \
        static constexpr size_t min_size = TRANSCRIBE_MIN_SIZE(type, last_field);      \
        static void init(type * p) { init_fn(p); }                                      \
    }

TRANSCRIBE_STRUCT_RULE(transcribe_model_load_params, device, transcribe_model_load_params_init);
TRANSCRIBE_STRUCT_RULE(transcribe_session_params, precision, transcribe_session_params_init);
TRANSCRIBE_STRUCT_RULE(transcribe_run_params, family_option, transcribe_run_params_init);
TRANSCRIBE_STRUCT_RULE(transcribe_capabilities, streaming, transcribe_capabilities_init);
TRANSCRIBE_STRUCT_RULE(transcribe_segment, text, transcribe_segment_init);
TRANSCRIBE_STRUCT_RULE(transcribe_word, text, transcribe_word_init);
TRANSCRIBE_STRUCT_RULE(transcribe_token, text, transcribe_token_init);
TRANSCRIBE_STRUCT_RULE(transcribe_speaker_segment, score, transcribe_speaker_segment_init);
TRANSCRIBE_STRUCT_RULE(transcribe_timings, decode_ms, transcribe_timings_init);
TRANSCRIBE_STRUCT_RULE(transcribe_device_info, backend, transcribe_device_info_init);
TRANSCRIBE_STRUCT_RULE(transcribe_diarize_session_params, n_threads, transcribe_diarize_session_params_init);
TRANSCRIBE_STRUCT_RULE(transcribe_diarize_params, extension, transcribe_diarize_params_init);

#undef TRANSCRIBE_STRUCT_RULE

// True when the caller's structure reaches at least up to `field`.
template <class T>
bool covers(const T & caller_copy, size_t field_end) {
    return caller_copy.struct_size >= field_end;
}

// Starts from the library's defaults and copies the caller's bytes over them.
// `out.struct_size` keeps the caller's value so later reads can ask covers().
// Returns TRANSCRIBE_ERR_STRUCT_SIZE when the caller's structure is shorter than its minimum.
template <class T>
transcribe_status copy_in(const T * caller, T & out) {
    StructRule<T>::init(&out);
    if (caller->struct_size < StructRule<T>::min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    std::memcpy(&out, caller, std::min<size_t>(caller->struct_size, sizeof(T)));
    return TRANSCRIBE_OK;
}

// Writes at most what the caller's struct_size covers, never struct_size itself.
// Returns TRANSCRIBE_ERR_STRUCT_SIZE when the caller's structure is shorter than its minimum.
template <class T>
transcribe_status copy_out(const T & value, T * caller) {
    if (caller->struct_size < StructRule<T>::min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    const size_t n = std::min<size_t>(caller->struct_size, sizeof(T));
    constexpr size_t head = sizeof(uint64_t);
    std::memcpy(reinterpret_cast<char *>(caller) + head, reinterpret_cast<const char *>(&value) + head, n - head);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
