// Defaults of the family extension records that callers fill before a run.
#include "transcribe.h"

#include <cstddef>
#include <cstring>

// These checks pin the binary layout of records that cross the C interface: a field inserted or
// widened stops the build here instead of shifting the later fields under callers built against
// the earlier header.
static_assert(sizeof(transcribe_whisper_run_ext) == 80 && offsetof(transcribe_whisper_run_ext, max_context_tokens) == 48);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48 && offsetof(transcribe_whisper_chunk_trace, n_fallbacks) == 44);
static_assert(sizeof(transcribe_sortformer_diarize_ext) == 24);
static_assert(sizeof(transcribe_nemotron3_diar_diarize_ext) == 24);
static_assert(sizeof(transcribe_parakeet_stream_ext) == 24 &&
              offsetof(transcribe_parakeet_stream_ext, att_context_right) == 16);
static_assert(sizeof(transcribe_parakeet_buffered_stream_ext) == 32 &&
              offsetof(transcribe_parakeet_buffered_stream_ext, right_ms) == 24);
static_assert(offsetof(transcribe_stream_update, revision) == 12 && sizeof(transcribe_stream_update) == 40);
static_assert(sizeof(transcribe_stream_params) == 16 && offsetof(transcribe_stream_params, extension) == 8);
static_assert(sizeof(transcribe_moonshine_streaming_ext) == 24 &&
              offsetof(transcribe_moonshine_streaming_ext, decode_interval_ms) == 16);
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);

namespace {

template <class T>
T * stamp(T * p, uint32_t kind) {
    if (p == nullptr) return nullptr;
    // Zeroing comes first because it wipes the whole record, padding included; the size, the kind
    // and the non-zero defaults must all be written after it.
    std::memset(p, 0, sizeof(T));
    p->struct_size = sizeof(T);
    p->kind = kind;
    return p;
}

}  // namespace

extern "C" {

// A null record comes back as null with nothing written. Fields not assigned below keep the zeros
// from stamp.
transcribe_whisper_run_ext * transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * p) {
    if (stamp(p, TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N')) == nullptr) return nullptr;
    p->max_context_tokens = 223;
    p->temperature = 0.0f;
    p->temperature_increment = 0.2f;
    p->compression_ratio_threshold = 2.4f;
    p->logprob_threshold = -1.0f;
    p->no_speech_threshold = 0.6f;
    p->seed = 0;
    p->max_initial_timestamp = 1.0f;
    return p;
}

// Sets only struct_size, so it does not go through stamp, which would also write a kind.
transcribe_whisper_chunk_trace * transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace * p) {
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    return p;
}

transcribe_sortformer_diarize_ext * transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext * p) {
    return stamp(p, TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R'));
}

// Returns nothing, unlike the sortformer initialiser, so a caller cannot tell from it that a null
// record was ignored.
void transcribe_nemotron3_diar_diarize_ext_init(transcribe_nemotron3_diar_diarize_ext * p) {
    stamp(p, TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D'));
}

void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext * p) {
    if (stamp(p, TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T')) == nullptr) return;
    // Zero is what stamp leaves behind, so both fields need this explicit -1 as their default.
    p->num_delay_tokens = -1;
    p->process_interval_ms = -1;
}

}  // extern "C"
