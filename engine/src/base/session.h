// The session bases every family derives from, the result records a
// recognition run fills, and the per-utterance result sets of batch runs.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker_id = 0;  // speakers are numbered from 1
    float score = 0.0f;      // NaN when the model gives none
};

// Whether the first n samples (none when n <= 0) are all finite.
bool all_finite(const float * samples, int n);

// An extension hung in a slot: TRANSCRIBE_ERR_STRUCT_SIZE when its size does not cover the header,
// TRANSCRIBE_ERR_INVALID_ARGUMENT when the model's family does not take its kind there, else TRANSCRIBE_OK.
transcribe_status check_extension_slot(const transcribe_model & model, const void * extension, transcribe_ext_slot slot);

// Root of every session kind: the model it runs on, its thread count, timings,
// the abort hook and the compute scratch of one run.
struct SessionCore {
    SessionCore() = default;
    virtual ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore & operator=(const SessionCore &) = delete;

    // Families forget what lived in the released scratch (tensor pointers).
    virtual void on_scratch_released() {}

    // Frees the scheduler and the graph context, then tells the family.
    void release_scratch();

    // True (and `aborted` set) when the caller's abort hook asks to stop.
    bool abort_requested();

    transcribe_model * model = nullptr;  // not owned
    int32_t n_threads = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    bool (*abort_callback)(void * user_data) = nullptr;
    void * abort_user_data = nullptr;
    bool aborted = false;
    ggml_backend_sched_t sched = nullptr;
    ggml_context_ptr graph_ctx;
};

}  // namespace transcribe

// A recognition session; families derive from it in their init_context.
struct transcribe_session : transcribe::SessionCore {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;  // the token's piece
        float p = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t seg_index = 0;
        int32_t word_index = 0;
    };

    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t seg_index = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };

    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker_id = 0;
    };

    // One utterance's result of a batch run.
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
        std::string full_text;
        std::string raw_text;
        std::string detected_language;
        int32_t timestamp_kind = 0;
        bool has_result = false;
        transcribe_status status = TRANSCRIBE_OK;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    // What a streaming family has already reported and how far it got.
    struct StreamProgress {
        int32_t reported_segments = 0;
        int32_t reported_words = 0;
        int32_t reported_tokens = 0;
        int64_t revision = 0;
        int64_t received_us = 0;
        int64_t committed_us = 0;
        int32_t history_depth = 0;  // partial decodes a token must survive to be stable; 0 means 3
    };

    // Empties the records, texts, detected language and stream progress; the
    // per-run flags, the batch results and the timings stay.
    void clear_result();
    // A copy of the current result with the given status and the timings.
    ResultSet capture_result(transcribe_status status) const;

    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t precision = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
    std::string full_text;
    std::string raw_text;
    std::vector<ResultSet> results;
    std::string detected_language;
    int32_t timestamp_kind = 0;  // what the run produced, TRANSCRIBE_TIMESTAMPS_*
    bool has_result = false;
    bool truncated = false;
    bool repetition_stopped = false;
    int32_t stream_open = 0;
    StreamProgress stream;
};

// Bases of the sessions of the roles the interface does not reach; their
// families derive from them.
struct transcribe_langid_session : transcribe::SessionCore {};
struct transcribe_vad_session : transcribe::SessionCore {};
struct transcribe_turn_session : transcribe::SessionCore {};
