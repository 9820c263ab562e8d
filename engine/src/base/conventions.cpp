// The interface unit: status texts, version, structure defaults, extensions.
#include "transcribe.h"

#include "base/params.h"

#include <cstring>

namespace {

// Indexed by the numeric value of transcribe_status, so the order is the mapping: value 1 reads
// "invalid argument" and value 14 the struct_size text. A new status needs its text at the
// matching position; inserting one earlier shifts the texts after it.
constexpr const char * kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

// Zeroes the structure and stamps the library's own size.
template <class T>
T * zero_init(T * p) {
    if (p == nullptr) return nullptr;
    // Writes sizeof(T) bytes as the library was built, so the caller's storage must be at least
    // that large; whatever it held, struct_size included, is lost.
    std::memset(p, 0, sizeof(T));
    p->struct_size = sizeof(T);
    return p;
}

}  // namespace

extern "C" {

const char * transcribe_status_string(transcribe_status status) {
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and, like 22,
    // falls past the last index, 21. The returned texts are literals, so the caller must not free
    // them.
    const auto index = static_cast<uint32_t>(status);
    if (index >= sizeof kStatusTexts / sizeof kStatusTexts[0]) return "unknown status";
    return kStatusTexts[index];
}

const char * transcribe_version(void) { return "0.6.0"; }

transcribe_status transcribe_ext_check(const void * extension, uint32_t expected_kind, uint64_t family_min_size) {
    if (extension == nullptr) return TRANSCRIBE_OK;
    const auto * header = static_cast<const transcribe_ext_header *>(extension);
    if (header->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The kind is compared before the family's size, so a foreign extension is an invalid argument
    // however short its body. With a 16-byte header and a family minimum of 20, a struct_size of
    // 12 fails above, 16 with the right kind fails below, and 20 or more passes.
    if (header->kind != expected_kind) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (header->struct_size < family_min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    return TRANSCRIBE_OK;
}

transcribe_model_load_params * transcribe_model_load_params_init(transcribe_model_load_params * p) {
    return zero_init(p);
}

transcribe_session_params * transcribe_session_params_init(transcribe_session_params * p) { return zero_init(p); }

transcribe_run_params * transcribe_run_params_init(transcribe_run_params * p) {
    if (zero_init(p) == nullptr) return nullptr;
    // Both fields must be set after the zeroing, which would wipe them, and only once the null
    // check has passed.
    p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    p->family_option = -1;
    return p;
}

transcribe_capabilities * transcribe_capabilities_init(transcribe_capabilities * p) { return zero_init(p); }
transcribe_segment * transcribe_segment_init(transcribe_segment * p) { return zero_init(p); }
transcribe_word * transcribe_word_init(transcribe_word * p) { return zero_init(p); }
transcribe_token * transcribe_token_init(transcribe_token * p) { return zero_init(p); }
transcribe_speaker_segment * transcribe_speaker_segment_init(transcribe_speaker_segment * p) { return zero_init(p); }
transcribe_timings * transcribe_timings_init(transcribe_timings * p) { return zero_init(p); }
transcribe_device_info * transcribe_device_info_init(transcribe_device_info * p) { return zero_init(p); }

transcribe_diarize_session_params * transcribe_diarize_session_params_init(transcribe_diarize_session_params * p) {
    return zero_init(p);
}

transcribe_diarize_params * transcribe_diarize_params_init(transcribe_diarize_params * p) { return zero_init(p); }

}  // extern "C"
