/*
 * Turns run options into engine parameters, runs the engine, and copies the outcome into an owned
 * Transcript. Session::run keeps the parameters and the keepalive they point into on its stack,
 * checks the sample count, and enters the engine through the model's with_compute guard. The
 * result is then read back from the same session, after a finished run and after three kinds of
 * stopped run. A Session holds a copy of its Model, so the engine model stays loaded while a
 * session exists.
 */
#include "binding/session.h"

#include "binding/types.h"

#include <utility>


namespace orvel::binding {

namespace {

// Converts an optional text, leaving the pointer NULL when there is none.
Result<void> keep_text(const std::optional<std::string> & text, std::optional<CText> & kept, const char *& pointer) {
    if (!text) return {};
    auto converted = CText::from(*text);
    if (!converted) return std::unexpected(std::move(converted.error()));
    kept = std::move(*converted);
    // Read from kept, because the move above has emptied converted.
    pointer = kept->get();
    return {};
}

// Copies records 0..count-1 out with the engine's accessor; unchecked, so a missing one reads zeroed.
template <class Raw, class Init, class Get>
auto read_records(const transcribe_session * session, int count, Init init, Get get) {
    // The element type follows from the from_raw overload for Raw, so transcribe_word yields
    // result::Word.
    std::vector<decltype(from_raw(std::declval<Raw>()))> out;
    for (int i = 0; i < count; ++i) {
        Raw raw;
        init(&raw);
        get(session, i, &raw);
        // from_raw copies the text, so the list holds no pointers into the session.
        out.push_back(from_raw(raw));
    }
    return out;
}

}  // namespace

// keep must come in empty: terms are appended to it and counted from it, so leftovers would reach
// the engine again. After an error params is only partly filled and must not be used.
Result<void> build_run_params(const RunOptions & options, transcribe_run_params & params, PromptingKeepalive & keep) {
    transcribe_run_params_init(&params);
    params.task = options.task;
    params.timestamps = static_cast<std::int32_t>(options.timestamps);
    params.pnc = options.pnc;
    params.itn = options.itn;
    params.diarize = options.diarize;
    params.transcript_style = options.transcript_style;
    params.keep_special_tokens = options.keep_special_tokens;
    params.family_option = options.family_option;

    if (auto r = keep_text(options.language, keep.language, params.language); !r) return r;
    if (auto r = keep_text(options.target_language, keep.target_language, params.target_language); !r) return r;
    if (options.extension) {
        auto raw = materialize(*options.extension);
        if (!raw) return std::unexpected(std::move(raw.error()));
        keep.extension = std::move(*raw);
        params.extension = keep.extension->get();
    }
    for (const std::string & term : options.vocabulary) {
        auto converted = CText::from(term);
        if (!converted) return std::unexpected(std::move(converted.error()));
        keep.terms.push_back(std::move(*converted));
    }
    // data() is taken only once the pointer list is complete, since growing the list can move its
    // array. Two terms "ab" and "c" give two pointers and n_vocabulary 2; no terms give null and
    // 0.
    for (const CText & term : keep.terms) keep.term_pointers.push_back(term.get());
    params.vocabulary = keep.term_pointers.empty() ? nullptr : keep.term_pointers.data();
    if (auto r = keep_text(options.prompt, keep.prompt, params.prompt); !r) return r;
    if (auto r = keep_text(options.prefix, keep.prefix, params.prefix); !r) return r;
    auto count = engine_length(keep.terms.size());
    if (!count) return std::unexpected(std::move(count.error()));
    params.n_vocabulary = *count;
    return {};
}

Result<Session> Model::session_with(const SessionOptions & options) const {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = options.threads;
    params.precision = options.mode;
    params.n_ctx = options.context_length;
    transcribe_session * raw = nullptr;
    const transcribe_status status = transcribe_session_init(inner_->raw(), &params, &raw);
    if (status != 0) return std::unexpected(error_for_status(status, "session init"));
    return Session(*this, raw);
}

Result<Transcript> Session::run(std::span<const float> samples, const RunOptions & options) {
    transcribe_run_params params;
    PromptingKeepalive keep;
    if (auto built = build_run_params(options, params, keep); !built) return std::unexpected(std::move(built.error()));
    auto count = engine_length(samples.size());
    if (!count) return std::unexpected(std::move(count.error()));

    // The guard holds the model's mutex for the whole engine call, so runs from several sessions
    // of one model wait for each other; Busy comes back only for an active stream.
    auto status = model_.inner().with_compute("a stream is active on this model; finish or drop it before run()",
                                              [&] { return transcribe_run(raw_.get(), samples.data(), *count, &params); });
    // Failure has two layers: no value means the guard refused and the engine never ran, while a
    // value is the engine's own status, which may still be an error.
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status == 0) return materialize_run();
    Error error = error_for_status(*status, "run");
    // For these statuses the session's output is read as after a success and travels with the
    // error; for other failures nothing is attached here.
    if (*status == TRANSCRIBE_ERR_ABORTED || *status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
        *status == TRANSCRIBE_ERR_OUTPUT_REPETITION)
        error.set_partial(materialize_run());
    return std::unexpected(std::move(error));
}

bool Session::was_truncated() const { return transcribe_was_truncated(raw_.get()); }

Transcript Session::materialize_run() const {
    const transcribe_session * raw = raw_.get();
    const int n_segments = transcribe_n_segments(raw);
    const int n_words = transcribe_n_words(raw);
    const int n_tokens = transcribe_n_tokens(raw);
    const int n_speaker_segments = transcribe_n_speaker_segments(raw);

    Transcript out;
    out.text = from_engine_text(transcribe_full_text(raw));
    out.raw_text = from_engine_text(transcribe_raw_text(raw));
    // An empty language reads as none, while the two texts above stay plain empty strings.
    out.language = optional_engine_text(transcribe_detected_language(raw));
    out.timestamp_kind = timestamp_kind_from(transcribe_returned_timestamp_kind(raw));
    out.segments = read_records<transcribe_segment>(raw, n_segments, transcribe_segment_init, transcribe_get_segment);
    out.speaker_segments = read_records<transcribe_speaker_segment>(
        raw, n_speaker_segments, transcribe_speaker_segment_init, transcribe_get_speaker_segment);
    out.words = read_records<transcribe_word>(raw, n_words, transcribe_word_init, transcribe_get_word);
    out.tokens = read_records<transcribe_token>(raw, n_tokens, transcribe_token_init, transcribe_get_token);

    transcribe_timings timings;
    transcribe_timings_init(&timings);
    transcribe_get_timings(raw, &timings);  // a failure leaves the zeros of init
    out.timings = {timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms};
    return out;
}

}  // namespace orvel::binding
