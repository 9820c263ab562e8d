/*
 * transcribe.h: the speech engine's function interface.
 *
 * Life cycle: load a model file (transcribe_model_load_file) -> create a
 * session on it (transcribe_session_init) -> run the session on mono float
 * samples at 16 kHz (transcribe_run) -> read the results back through the
 * counted accessors -> free the session, then the model. A diarisation
 * session (transcribe_diarize_session_init) turns the same audio into
 * speaker segments.
 *
 * Ownership: the caller owns models and sessions and frees them here. A
 * session refers to its model without owning it and is freed first. A model
 * is read-only after loading; its sessions share its weights. A session
 * serves one call at a time.
 *
 * Caller-owned structures begin with struct_size, which the caller sets to
 * the size of the structure as its own copy of this header defines it. Each
 * has an _init function that writes the library's own size and the defaults.
 * On input the library copies min(struct_size, own size) bytes over its own
 * defaults, so an older, shorter structure keeps defaults for what it lacks;
 * on output it writes at most that many bytes and never changes struct_size.
 * A struct_size below the structure's minimum gives status 14.
 *
 * Every function that can fail returns a transcribe_status; no exception
 * crosses this interface.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---- */

typedef int32_t transcribe_status;

enum {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
    TRANSCRIBE_ERR_GGUF = 4,
    TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
    TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_SAMPLE_RATE = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_STRUCT_SIZE = 14,
    TRANSCRIBE_ERR_PNC_CONTROL = 15,
    TRANSCRIBE_ERR_ITN_CONTROL = 16,
    TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
    TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
    TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
    TRANSCRIBE_ERR_ROLE = 20,
    TRANSCRIBE_ERR_AUDIO_TOO_SHORT = 21,
};

/* The fixed English text of a status; "unknown status" past 21 (the value is
 * taken as unsigned, so negatives too). Never NULL, static storage. */
const char * transcribe_status_string(transcribe_status status);

/* "0.6.0". */
const char * transcribe_version(void);

/* ---- value sets ---- */

typedef int32_t transcribe_backend_request; /* 0 auto; others in the back-end layer */

enum { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1, TRANSCRIBE_TASK_INSTRUCT = 2 };

enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_AUTO = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4,
};

/* pnc, itn, diarize */
enum { TRANSCRIBE_TOGGLE_DEFAULT = 0, TRANSCRIBE_TOGGLE_OFF = 1, TRANSCRIBE_TOGGLE_ON = 2 };

enum { TRANSCRIBE_STYLE_DEFAULT = 0, TRANSCRIBE_STYLE_VERBATIM = 1, TRANSCRIBE_STYLE_CLEAN = 2 };

enum { TRANSCRIBE_PRECISION_DEFAULT = 0, TRANSCRIBE_PRECISION_F32 = 1, TRANSCRIBE_PRECISION_F16 = 2 };

enum {
    TRANSCRIBE_DEVICE_CPU = 0,
    TRANSCRIBE_DEVICE_GPU = 1,
    TRANSCRIBE_DEVICE_IGPU = 2,
    TRANSCRIBE_DEVICE_ACCEL = 3,
};

/* ---- opaque handles ---- */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_diarize_session transcribe_diarize_session;
typedef struct transcribe_device transcribe_device;

/* ---- extension header ----
 * A family-specific structure hung off a parameter structure's extension
 * pointer. kind holds four ASCII letters in reading order ("N3DD" is the
 * bytes N, 3, D, D). */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
} transcribe_ext_header;

/* Where an extension hangs. */
typedef enum transcribe_ext_slot {
    TRANSCRIBE_EXT_SLOT_RUN = 0,     /* transcribe_run_params */
    TRANSCRIBE_EXT_SLOT_STREAM = 1,  /* stream parameters */
    TRANSCRIBE_EXT_SLOT_DIARIZE = 2, /* transcribe_diarize_params */
} transcribe_ext_slot;

/* Builds a kind from its four letters: TRANSCRIBE_EXT_KIND('N','3','D','D'). */
#define TRANSCRIBE_EXT_KIND(a, b, c, d)                                                   \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

/* 0 for NULL; 14 when struct_size does not cover the header; 1 when kind
 * differs from expected_kind; 14 when struct_size is below family_min_size;
 * else 0. */
transcribe_status transcribe_ext_check(const void * extension, uint32_t expected_kind, uint64_t family_min_size);

/* ---- caller-owned structures ---- */

typedef struct transcribe_model_load_params {
    uint64_t struct_size;
    transcribe_backend_request backend; /* 0 auto */
    transcribe_device * device;         /* NULL: the plan's choice */
    bool no_mmap;
    bool metadata_only;
} transcribe_model_load_params; /* minimum: up to device */

typedef struct transcribe_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0 = default */
    int32_t precision; /* TRANSCRIBE_PRECISION_* */
    int32_t n_ctx;     /* 0 = family default; read only when struct_size covers it */
} transcribe_session_params; /* minimum: up to precision */

typedef struct transcribe_run_params {
    uint64_t struct_size;
    int32_t task;       /* TRANSCRIBE_TASK_* */
    int32_t timestamps; /* TRANSCRIBE_TIMESTAMPS_*, default AUTO */
    int32_t pnc;        /* TRANSCRIBE_TOGGLE_* */
    int32_t itn;
    int32_t diarize;
    const char * language;
    const char * target_language;
    bool keep_special_tokens;
    const void * extension; /* a transcribe_ext_header, slot 0 */
    int32_t family_option;  /* default -1 */
    const char * const * vocabulary;
    int32_t n_vocabulary;
    const char * prompt;
    const char * prefix;
    int32_t transcript_style; /* TRANSCRIBE_STYLE_* */
} transcribe_run_params; /* minimum: up to family_option */

typedef struct transcribe_capabilities {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char * const * languages;
    int32_t timestamp_granularity;
    bool lang_detect;
    bool translate;
    bool streaming;
    int64_t max_audio_ms; /* 0 = no limit */
    int32_t n_translate_targets;
    const char * const * translate_targets;
    int32_t min_samples; /* fewest samples a run accepts, at least 1; written only when struct_size covers it */
} transcribe_capabilities; /* minimum: up to streaming */

typedef struct transcribe_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char * text;
    int32_t speaker_id; /* written only when struct_size covers it */
} transcribe_segment; /* minimum: up to text */

typedef struct transcribe_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t seg_index;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved; /* always 0 */
    const char * text;
} transcribe_word; /* minimum: up to text */

typedef struct transcribe_token {
    uint64_t struct_size;
    int32_t id;
    float p; /* probability */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t seg_index;
    int32_t word_index;
    const char * text;
} transcribe_token; /* minimum: up to text */

typedef struct transcribe_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker_id;
    float score;
} transcribe_speaker_segment; /* minimum: up to score */

typedef struct transcribe_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} transcribe_timings; /* minimum: up to decode_ms */

typedef struct transcribe_device_info {
    uint64_t struct_size;
    const char * name; /* each string may be NULL */
    const char * description;
    const char * backend;
    const char * device_id;
    uint64_t memory_total; /* bytes */
    uint64_t memory_free;
    int32_t type; /* TRANSCRIBE_DEVICE_* */
    int32_t reserved;
    const char * extra_id;
} transcribe_device_info; /* minimum: up to backend */

typedef struct transcribe_diarize_session_params {
    uint64_t struct_size;
    int32_t n_threads;
} transcribe_diarize_session_params; /* minimum: up to n_threads */

typedef struct transcribe_diarize_params {
    uint64_t struct_size;
    const void * extension; /* a transcribe_ext_header, slot 2 */
} transcribe_diarize_params; /* minimum: up to extension */

/* Each fills its structure with the library's size and defaults and returns
 * it; NULL does nothing. */
transcribe_model_load_params * transcribe_model_load_params_init(transcribe_model_load_params * p);
transcribe_session_params * transcribe_session_params_init(transcribe_session_params * p);
transcribe_run_params * transcribe_run_params_init(transcribe_run_params * p);
transcribe_capabilities * transcribe_capabilities_init(transcribe_capabilities * p);
transcribe_segment * transcribe_segment_init(transcribe_segment * p);
transcribe_word * transcribe_word_init(transcribe_word * p);
transcribe_token * transcribe_token_init(transcribe_token * p);
transcribe_speaker_segment * transcribe_speaker_segment_init(transcribe_speaker_segment * p);
transcribe_timings * transcribe_timings_init(transcribe_timings * p);
transcribe_device_info * transcribe_device_info_init(transcribe_device_info * p);
transcribe_diarize_session_params * transcribe_diarize_session_params_init(transcribe_diarize_session_params * p);
transcribe_diarize_params * transcribe_diarize_params_init(transcribe_diarize_params * p);

/* ---- models ---- */

/* Role bits of a model. */
enum { TRANSCRIBE_ROLE_ASR = 1, TRANSCRIBE_ROLE_DIARIZE = 2, TRANSCRIBE_ROLE_LANGID = 4, TRANSCRIBE_ROLE_VAD = 8, TRANSCRIBE_ROLE_TURN = 16 };

/* Opens a GGUF (or legacy) model file and loads it; params may be NULL.
 * *out is set on success and NULL otherwise. 3 missing file, 4 malformed
 * file, 5 unknown architecture, 14 bad params size. */
transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_load_params * params,
                                             transcribe_model ** out);
/* NULL is allowed. Free the model's sessions first. */
void transcribe_model_free(transcribe_model * model);
/* The model's role bits; 0 for NULL. */
uint32_t transcribe_model_roles(const transcribe_model * model);
/* The ggml device of the model's primary back end, or NULL. */
transcribe_device * transcribe_model_device(const transcribe_model * model);
/* 1 NULL argument, 14 size below streaming, 20 no recognition role. The
 * language arrays stay owned by the model. */
transcribe_status transcribe_model_get_capabilities(const transcribe_model * model, transcribe_capabilities * out);
/* Whether the model's family takes an extension of this kind in this slot. */
bool transcribe_model_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

/* ---- devices ---- */

/* 1 NULL argument or a device not registered with ggml, 14 size below backend. */
transcribe_status transcribe_device_get_info(transcribe_device * device, transcribe_device_info * out);

/* ---- recognition sessions ---- */

/* params may be NULL. *out is set on success and NULL otherwise. */
transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out);
/* NULL does nothing. */
void transcribe_session_free(transcribe_session * session);
/* Runs on n mono float samples at the model's sample rate; params may be NULL.
 * On failure the previous result stays readable only where a Part of the run
 * says so; read the status first. */
transcribe_status transcribe_run(transcribe_session * session, const float * samples, int n,
                                 const transcribe_run_params * params);
bool transcribe_was_truncated(const transcribe_session * session);
/* "" when there is no result. The strings live until the next run or free. */
const char * transcribe_full_text(const transcribe_session * session);
const char * transcribe_raw_text(const transcribe_session * session);
const char * transcribe_detected_language(const transcribe_session * session);
/* TRANSCRIBE_TIMESTAMPS_* of the result, 0 without one. */
int transcribe_returned_timestamp_kind(const transcribe_session * session);
int transcribe_n_segments(const transcribe_session * session);
int transcribe_n_words(const transcribe_session * session);
int transcribe_n_tokens(const transcribe_session * session);
int transcribe_n_speaker_segments(const transcribe_session * session);
/* 1 NULL structure, 14 size below its minimum; else 0, with the record, or
 * zeroes past struct_size for an index out of range or a NULL session. */
transcribe_status transcribe_get_segment(const transcribe_session * session, int index, transcribe_segment * out);
transcribe_status transcribe_get_word(const transcribe_session * session, int index, transcribe_word * out);
transcribe_status transcribe_get_token(const transcribe_session * session, int index, transcribe_token * out);
transcribe_status transcribe_get_speaker_segment(const transcribe_session * session, int index,
                                                 transcribe_speaker_segment * out);
/* 1 NULL argument, 14 size below decode_ms. */
transcribe_status transcribe_get_timings(const transcribe_session * session, transcribe_timings * out);

/* ---- diarisation sessions ---- */

/* params may be NULL. 20 when the model does not diarise. */
transcribe_status transcribe_diarize_session_init(transcribe_model * model,
                                                  const transcribe_diarize_session_params * params,
                                                  transcribe_diarize_session ** out);
/* NULL is allowed. */
void transcribe_diarize_session_free(transcribe_diarize_session * session);
/* params may be NULL. */
transcribe_status transcribe_diarize_run(transcribe_diarize_session * session, const float * samples, int n,
                                         const transcribe_diarize_params * params);
/* Segments of the last run, 0 for NULL. */
int transcribe_diarize_n_segments(const transcribe_diarize_session * session);
/* 1 NULL structure, 14 size below score; else 0 with the segment or zeroes. */
transcribe_status transcribe_diarize_get_segment(const transcribe_diarize_session * session, int index,
                                                 transcribe_speaker_segment * out);

/* ---- family extensions ----
 * Caller-owned records of single families, hung off an extension pointer.
 * Each _init writes the record's size, its kind and the family's defaults;
 * NULL is ignored. */

/* Whisper decoding options, run slot, kind "WHRN". */
typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    const char * initial_prompt;   /* text before the first window's prompt */
    const int32_t * prompt_tokens; /* ids used instead of initial_prompt */
    int64_t n_prompt_tokens;
    int32_t prompt_condition; /* 0 first window only, 1 every window */
    bool condition_on_prev_tokens;
    int32_t max_context_tokens; /* default 223 */
    float temperature;          /* default 0 */
    float temperature_increment; /* default 0.2 */
    float compression_ratio_threshold; /* default 2.4 */
    float logprob_threshold;     /* default -1 */
    float no_speech_threshold;   /* default 0.6 */
    uint32_t seed;               /* 0 draws one from the system */
    float max_initial_timestamp; /* seconds, default 1 */
} transcribe_whisper_run_ext;

transcribe_whisper_run_ext * transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * p);

/* What the Whisper run did with one 30 s window: the session keeps one per
 * decoded window, in order, and empties the list at the start of every run. */
typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t t0_ms;           /* 10 ms times the window's first mel frame */
    int64_t t1_ms;           /* t0_ms plus 10 ms times the window's frames */
    float temperature;       /* of the attempt that was kept */
    float compression_ratio; /* of that attempt's tokens */
    float avg_logprob;       /* its mean token log-probability */
    float no_speech_prob;
    bool skipped;            /* judged silent: no text */
    int32_t n_fallbacks;     /* the kept temperature's place in the schedule, 0 = first */
} transcribe_whisper_chunk_trace;

/* Size 48, everything else zero. */
transcribe_whisper_chunk_trace * transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace * p);

/* Sortformer latency preset, diarize slot, kind "SFDR": 0 model default,
 * 1 very high, 2 high, 3 low latency. */
typedef struct transcribe_sortformer_diarize_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t preset;
} transcribe_sortformer_diarize_ext;

transcribe_sortformer_diarize_ext * transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext * p);

/* Stream parameters and the progress a stream reports. No interface function
 * takes them: they are the records of a family's stream operations. */
typedef struct transcribe_stream_params {
    uint64_t struct_size;
    const void * extension; /* a transcribe_ext_header, slot 1 */
} transcribe_stream_params;

typedef struct transcribe_stream_update {
    uint64_t struct_size;
    bool text_changed;    /* feed: more tokens than before; finalize: a result exists */
    int32_t revision;     /* the session's revision after the call */
    int64_t received_ms;  /* audio received */
    int64_t committed_ms; /* audio whose text is final */
    int64_t pending_ms;   /* received_ms - committed_ms; 0 after finalize */
} transcribe_stream_update;

/* Parakeet cache-aware streaming, stream slot, kind "PKST": -1 the model's
 * own right context, >= 0 the training-menu entry with that right context. */
typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t att_context_right;
} transcribe_parakeet_stream_ext;

/* Parakeet buffered streaming, stream slot, kind "PKBS": each -1 for the
 * model's default, else 0 or a positive multiple of the encoder frame. */
typedef struct transcribe_parakeet_buffered_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
} transcribe_parakeet_buffered_stream_ext;

/* Nemotron-3 latency preset, diarize slot, kind "N3DD": 0 model default,
 * 1 very high, 2 low, 3 very low, 4 ultra low latency. */
typedef struct transcribe_nemotron3_diar_diarize_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t preset;
} transcribe_nemotron3_diar_diarize_ext;

void transcribe_nemotron3_diar_diarize_ext_init(transcribe_nemotron3_diar_diarize_ext * p);

/* Moonshine streaming, stream slot, kind "MSST": the audio time between
 * partial decodes; a negative value above -2 means 240 ms, -2 or less is refused. */
typedef struct transcribe_moonshine_streaming_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t decode_interval_ms;
} transcribe_moonshine_streaming_ext;

/* Voxtral Realtime stream options, stream slot, kind "VRST" (at least 24
 * bytes): the decoder delay in audio tokens (-1 the file's default, else 30
 * or 1..15) and the new audio a feed collects before a processing pass (-1
 * 1000 ms, 0 every feed). */
typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t num_delay_tokens;
    int32_t process_interval_ms;
} transcribe_voxtral_realtime_stream_ext;

/* Both fields -1. */
void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext * p);

/* ---- logging ---- */

typedef int32_t transcribe_log_level;

enum {
    TRANSCRIBE_LOG_NONE = 0,
    TRANSCRIBE_LOG_INFO = 1,
    TRANSCRIBE_LOG_WARN = 2,
    TRANSCRIBE_LOG_ERROR = 3,
    TRANSCRIBE_LOG_DEBUG = 4,
    TRANSCRIBE_LOG_CONT = 5, /* continues the previous line */
};

typedef void (*transcribe_log_callback)(transcribe_log_level level, const char * text, void * user_data);

/* Process-wide. Before the first call, messages go to standard error with a
 * newline. A NULL callback switches logging off entirely. Every call also
 * routes ggml's own log lines through the engine's channel. The callback may
 * be called from any thread, concurrently. */
void transcribe_log_set(transcribe_log_callback callback, void * user_data);

/* The do-nothing callback that a NULL callback installs. */
void transcribe_log_cb_disabled(transcribe_log_level level, const char * text, void * user_data);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
