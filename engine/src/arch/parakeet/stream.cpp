/*
 * Runs live recognition, keeping audio between calls and decoding it chunk by chunk. A begin call
 * empties the session's stream state and fixes the mode, which later feeds and the finalize
 * follow: buffered windows, or the cache-aware path implemented here. In that path each feed
 * recomputes mel frames over the samples still held, runs every chunk that is complete, then drops
 * audio no later window needs. Raw tokens accumulate over the whole stream and the visible text is
 * rebuilt from them. Finalize pushes the remaining frames through as a last chunk and marks
 * everything committed.
 */
#include "arch/parakeet/stream.h"

#include "arch/parakeet/buffered.h"
#include "arch/parakeet/prompt.h"
#include "arch/parakeet/result.h"
#include "base/dump.h"
#include "base/log.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace transcribe::parakeet {
namespace {

constexpr uint32_t kCacheAwareKind = TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T');

// Null covers both a model of another family and one with no back end in its plan; callers answer
// either with an invalid-argument status.
const ParakeetModel * usable_model(const transcribe_session & s) {
    const auto * m = dynamic_cast<const ParakeetModel *>(s.model);
    return m != nullptr && !m->plan.backends.empty() ? m : nullptr;
}

const void * extension_of(const transcribe_stream_params * stream) {
    return stream != nullptr ? stream->extension : nullptr;
}

int64_t ms_of(int64_t us) { return us / 1000; }

void write_update(const ParakeetSession & s, transcribe_stream_update * update, bool changed, bool final) {
    if (update == nullptr) return;
    update->text_changed = changed;
    update->revision = static_cast<int32_t>(s.stream.revision);
    update->received_ms = ms_of(s.stream.received_us);
    update->committed_ms = final ? update->received_ms : ms_of(s.stream.committed_us);
    // Computed from the two rounded millisecond values, so received always equals committed plus
    // pending. 1000000 us received and 720000 us committed give 1000, 720 and 280; a final update
    // gives 0 pending.
    update->pending_ms = update->received_ms - update->committed_ms;
}

transcribe_status check_language(const ParakeetModel & m, const transcribe_run_params * params) {
    // Without prompts the lookup gives -1 for every language, so this test must come first or
    // every stream would be refused.
    if (!m.hparams.prompts) return TRANSCRIBE_OK;
    const char * language = params != nullptr ? params->language : nullptr;
    if (resolve_prompt_id(m.hparams, language) >= 0) return TRANSCRIBE_OK;
    const char * q = language != nullptr ? "\"" : "";
    return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet stream: language %s%s%s not in prompt dictionary", q,
                     language != nullptr ? language : "<null>", q);
}

bool streaming_style(const ParakeetModel & m) {
    return m.hparams.att_context_style == ATT_CHUNKED_LIMITED || m.hparams.att_context_style == ATT_CHUNKED_LIMITED_RC;
}

// The begin steps both modes share: the run parameters kept (the language
// copied, so the caller's string may go), an empty stream and text.
void start_stream(ParakeetSession & s, const transcribe_run_params & params) {
    debug::init();
    s.stream_samples.clear();
    s.stream_total = 0;
    s.raw_tokens.clear();
    s.stream_params = params;
    // The flag keeps a null language apart from an empty one, which the copied string alone could
    // not do.
    s.has_stream_language = params.language != nullptr;
    s.stream_language_text = s.has_stream_language ? params.language : "";
    // The struct copy above took the caller's pointers. They are cleared so that no later feed
    // reads memory the caller may have freed; the language is read back through stream_language().
    s.stream_params.language = nullptr;
    s.stream_params.vocabulary = nullptr;
    s.stream_params.n_vocabulary = 0;
    s.stream_failure = TRANSCRIBE_OK;
    s.clear_result();
    s.has_result = false;
    s.timestamp_kind = 0;
    if (params.vocabulary != nullptr && params.n_vocabulary > 0)
        log_msg(TRANSCRIBE_LOG_WARN,
                "parakeet: vocabulary terms are not applied on the streaming API yet; ignoring %d term(s) (use transcribe_run)",
                params.n_vocabulary);
}

transcribe_status begin_cache_aware(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params,
                                    const transcribe_stream_params * stream) {
    s.stream_buffered = false;
    int32_t left = 0, right = 0;
    if (const transcribe_status st = resolve_cache_aware_stream_geom(m, stream, left, right); st != TRANSCRIBE_OK)
        return st;
    if (params.diarize == 2 && m.diarizer_embedded)
        log_msg(TRANSCRIBE_LOG_WARN,
                "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker (use "
                "transcribe_run for multitalker)");
    // The caches outlive a stream, so they are zeroed at each begin. Otherwise the new stream's
    // first chunk would see the left context of the previous one.
    if (const transcribe_status st = init_streaming_caches(s, m); st != TRANSCRIBE_OK) return st;
    zero_streaming_caches(s.caches);
    ParakeetStreamingCaches & c = s.caches;
    // Two units are in use: consumed counts mel frames since the stream began, while trimmed
    // counts samples dropped from the front of the buffer.
    c.fill = 0;
    c.consumed = 0;
    c.trimmed = 0;
    reset_streaming_decoder_state(s, m);
    const ParakeetHParams & hp = m.hparams;
    const int32_t sub = hp.subsampling_factor;
    // Defaults for models that give no sizes. With factor 8, p is 9 mel frames of context before a
    // chunk and q is (9 - 1) / 8 + 1 = 2 encoder frames to drop.
    const int32_t p = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sub + 1;
    const int32_t q = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (p - 1) / std::max(sub, 1) + 1;
    const int32_t f = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sub;
    // The first chunk has no history, so its window equals its new frames and nothing is dropped.
    // With factor 8, right 3 and p 9, the first chunk takes 8 + 24 = 32 frames; later ones take 8
    // * 4 = 32 new frames in a window of 41.
    c.first_new = c.first_window = f + sub * right;
    c.later_new = sub * (right + 1);
    c.later_window = c.later_new + p;
    c.first_drop = 0;
    c.later_drop = q;
    c.left = left;
    c.right = right;
    c.first_pending = true;
    c.chunk_index = 0;
    return TRANSCRIBE_OK;
}

// The window of a chunk ending `fresh` frames after the consumed ones and
// reaching `window - fresh` frames before them, zeros before the stream.
void assemble_window(const ParakeetSession & s, int32_t mels, int64_t local_base, int32_t frames, int32_t window,
                     int32_t fresh, std::vector<float> & out) {
    out.assign(static_cast<size_t>(mels) * static_cast<size_t>(window), 0.0f);
    // With 100 frames consumed, 32 fresh and a window of 41, the window starts at stream frame 91.
    // Subtracting local_base turns a stream frame into a column of stream_mel.
    const int64_t first = s.caches.consumed - (window - fresh);
    for (int32_t k = 0; k < window; ++k) {
        const int64_t local = first + k - local_base;
        // Skipped columns keep the zeros written above, both before the stream's start and outside
        // the frames now held.
        if (first + k < 0 || local < 0 || local >= frames) continue;
        for (int32_t b = 0; b < mels; ++b)
            out[static_cast<size_t>(b) * window + static_cast<size_t>(k)] =
                s.stream_mel[static_cast<size_t>(b) * static_cast<size_t>(frames) + static_cast<size_t>(local)];
    }
}

transcribe_status run_chunk(ParakeetSession & s, const ParakeetModel & m, int32_t mels, int64_t local_base,
                            int32_t frames, int32_t window, int32_t fresh, int32_t drop) {
    std::vector<float> matrix;
    assemble_window(s, mels, local_base, frames, window, fresh, matrix);
    // Cleared before the chunk is emitted, so the callers must read every first-chunk size before
    // this call, as they do when passing their arguments.
    s.caches.first_pending = false;
    return emit_streaming_chunk(s, m, matrix.data(), window, drop, fresh, nullptr, nullptr, 0);
}

// Recomputes mel over the whole held buffer on each call, so its cost grows with what the trimming
// leaves. The time is added to a running total, unlike in a one-shot run.
transcribe_status mel_of_buffer(ParakeetSession & s, const ParakeetModel & m, int & mels, int & frames) {
    const int64_t t0 = ggml_time_us();
    const transcribe_status st =
        m.mel->compute(s.stream_samples.data(), s.stream_samples.size(), s.stream_mel, mels, frames, s.n_threads, 0);
    s.mel_us += ggml_time_us() - t0;
    return st;
}

transcribe_status feed_cache_aware(ParakeetSession & s, const ParakeetModel & m, transcribe_stream_update * update) {
    const size_t before = s.raw_tokens.size();
    int mels = 0, frames = 0;
    if (const transcribe_status st = mel_of_buffer(s, m, mels, frames); st != TRANSCRIBE_OK) {
        // This status from the front end is taken as nothing to decode yet: the samples stay in
        // the buffer for the next feed and the update reports no change.
        if (st != TRANSCRIBE_ERR_INVALID_ARGUMENT) return st;
        write_update(s, update, false, false);
        return TRANSCRIBE_OK;
    }
    ParakeetStreamingCaches & c = s.caches;
    const int32_t hop = m.hparams.frontend.hop_length;
    // Column 0 of the fresh mel matrix is stream frame `base`. The division is exact because audio
    // is only dropped in whole hops.
    const int64_t base = c.trimmed / hop;
    // Half a transform window, rounded up to whole hops. The newest frames reach past the audio
    // received so far and would change once more arrives, so they are held back. With n_fft 512
    // and hop 160 this is (256 + 159) / 160 = 2.
    const int32_t lookahead = (m.hparams.frontend.n_fft / 2 + hop - 1) / hop;
    for (;;) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const bool first = c.first_pending;
        const int32_t fresh = first ? c.first_new : c.later_new;
        // With 32 fresh frames and a look-ahead of 2, a chunk waits for 34 frames past the
        // consumed ones. The loop relies on the emitted chunk advancing c.consumed, which is read
        // again on each turn.
        if (base + frames - c.consumed < fresh + lookahead) break;
        const transcribe_status st = run_chunk(s, m, mels, base, frames, first ? c.first_window : c.later_window, fresh,
                                               first ? c.first_drop : c.later_drop);
        if (st != TRANSCRIBE_OK) return st;
    }
    // The first sample the next window needs: its context frames plus half a transform window,
    // relative to the buffer's start. With 100 frames consumed, 9 of context, hop 160, n_fft 512
    // and nothing trimmed, this is 91 * 160 - 256 = 14304.
    const int64_t keep_from = int64_t{hop} * (c.consumed - (c.later_window - c.later_new)) -
                              m.hparams.frontend.n_fft / 2 - c.trimmed;
    if (keep_from > 0) {
        // Rounding down to whole hops keeps the frame grid in place; 14304 becomes 89 * 160 =
        // 14240. Any other amount would shift every later frame against those already consumed.
        const int64_t drop = keep_from / hop * hop;
        if (drop >= 1 && drop <= static_cast<int64_t>(s.stream_samples.size())) {
            s.stream_samples.erase(s.stream_samples.begin(), s.stream_samples.begin() + drop);
            c.trimmed += drop;
        }
    }
    // Multiplies before dividing to keep precision: 100 frames at hop 160 and 16000 Hz give
    // 1000000 us.
    s.stream.committed_us = c.consumed * 1000000 * hop / m.hparams.frontend.sample_rate;
    finish_feed(s, m, before, update);
    return TRANSCRIBE_OK;
}

transcribe_status flush_cache_aware(ParakeetSession & s, const ParakeetModel & m) {
    if (s.stream_samples.empty()) return TRANSCRIBE_OK;
    int mels = 0, frames = 0;
    const transcribe_status st = mel_of_buffer(s, m, mels, frames);
    // A tail the front end refuses ends the stream without another chunk, and is not an error.
    if (st == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;
    if (st != TRANSCRIBE_OK) return st;
    ParakeetStreamingCaches & c = s.caches;
    const int64_t base = c.trimmed / m.hparams.frontend.hop_length;
    // Frames not yet consumed, including the look-ahead frames that feeds held back, since no more
    // audio will come to change them.
    const int64_t left = base - c.consumed + frames;
    if (left < 1) return TRANSCRIBE_OK;
    const bool first = c.first_pending;
    // The context stays as long as in a normal chunk while the fresh part takes whatever is left.
    // With 9 context frames and 20 left, the window is 29.
    const int32_t context = (first ? c.first_window : c.later_window) - (first ? c.first_new : c.later_new);
    const int32_t fresh = static_cast<int32_t>(left);
    return run_chunk(s, m, mels, base, frames, context + fresh, fresh, first ? c.first_drop : c.later_drop);
}

}  // namespace

transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                                  int32_t & left, int32_t & right) {
    const ParakeetHParams & hp = m.hparams;
    left = hp.att_context_left;
    right = hp.att_context_right;
    const void * ext = extension_of(stream);
    // Kind and size are checked before the cast below, which would otherwise read the wrong
    // struct.
    if (const transcribe_status st = transcribe_ext_check(ext, kCacheAwareKind, sizeof(transcribe_parakeet_stream_ext));
        st != TRANSCRIBE_OK)
        return st;
    if (ext != nullptr) {
        const int32_t wanted = static_cast<const transcribe_parakeet_stream_ext *>(ext)->att_context_right;
        if (wanted < -1)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an "
                             "entry from the model's training menu",
                             wanted);
        // Minus one leaves the model's own pair in place.
        if (wanted >= 0) {
            const auto & menu = hp.att_context_size_choices;
            // The caller picks only the right context; the left one comes from the same menu
            // entry. If several entries share a right value, the first wins.
            const auto it = std::find_if(menu.begin(), menu.end(), [&](const auto & e) { return e.second == wanted; });
            if (it == menu.end()) {
                std::string available;
                for (const auto & e : menu) available += std::to_string(e.second) + " ";
                return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                                 "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
                                 wanted, available.c_str());
            }
            left = it->first;
            right = it->second;
        }
    }
    // A negative context would hide every key of the chunk mask.
    if (left < 0 || right < 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "parakeet: cache-aware streaming needs a bounded context (att_context_left=%d, "
                         "att_context_right=%d)",
                         left, right);
    return TRANSCRIBE_OK;
}

// Starts again from all raw tokens each time, so stripping and spacing apply across chunk borders.
// Words and segments stay empty for streams.
void rebuild_streaming_result_text(ParakeetSession & s, const ParakeetModel & m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    if (s.raw_tokens.empty()) {
        s.has_result = false;
        s.timestamp_kind = 0;
        return;
    }
    const Tokenizer & tok = *m.tokenizer();
    const double x = frame_ms(m.hparams);
    const int64_t received_ms = ms_of(s.stream.received_us);
    std::vector<int32_t> kept, raw;
    for (const TdtToken & t : s.raw_tokens) {
        raw.push_back(t.id);
        if (!s.stream_params.keep_special_tokens && is_strippable_special(tok, t.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.confidence;
        e.t0_ms = std::llround(x * t.frame);
        e.t1_ms = std::llround(x * (static_cast<double>(t.frame) + t.duration));
        // Buffered times are held within the audio received, the end first and then the start, so
        // a start never passes its end. Cache-aware times are left as computed.
        if (s.stream_buffered) {
            e.t1_ms = std::min(e.t1_ms, received_ms);
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    s.full_text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    normalize_transcript_whitespace(s.full_text);
    s.raw_text = tok.decode(raw.data(), static_cast<int32_t>(raw.size()));
    // Set even when every token was stripped and the text is empty; only a stream with no raw
    // token at all has no result.
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

void finish_feed(ParakeetSession & s, const ParakeetModel & m, size_t tokens_before, transcribe_stream_update * update) {
    // Without new tokens the text, the reported counts and the revision stay as they were, so a
    // caller can use the revision to spot new text.
    if (s.raw_tokens.size() != tokens_before) {
        rebuild_streaming_result_text(s, m);
        s.stream.reported_tokens = static_cast<int32_t>(s.tokens.size());
        s.stream.reported_words = s.stream.reported_segments = 0;
        s.stream.revision += 1;
    }
    write_update(s, update, s.raw_tokens.size() > tokens_before, false);
}

// Checks that a stream could begin, without changing the session: the geometry it resolves is
// thrown away, and begin resolves it again.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream) {
    const ParakeetModel * m = session != nullptr ? usable_model(*session) : nullptr;
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!streaming_style(*m)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (const transcribe_status st = check_language(*m, params); st != TRANSCRIBE_OK) return st;
    int32_t left = 0, chunk = 0, right = 0;
    if (m->hparams.att_context_style == ATT_CHUNKED_LIMITED_RC)
        return resolve_buffered_stream_geom(*m, stream, left, chunk, right, false);
    return resolve_cache_aware_stream_geom(*m, stream, left, right);
}

transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    const ParakeetModel * m = s != nullptr ? usable_model(*s) : nullptr;
    if (m == nullptr || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!streaming_style(*m)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // The earlier stream is emptied before the geometry is resolved, so a begin that fails there
    // has already discarded the old text.
    start_stream(*s, *params);
    s->stream = {};
    if (m->hparams.att_context_style == ATT_CHUNKED_LIMITED_RC) return buffered_begin(*s, *m, stream);
    return begin_cache_aware(*s, *m, *params, stream);
}

transcribe_status stream_feed(transcribe_session * session, const float * samples, int n,
                              transcribe_stream_update * update) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr || n < 0 || (samples == nullptr && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Tested before the samples are stored, so audio passed to a call refused here is not taken.
    // An abort inside the chunk loop comes after storing, and that audio stays.
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (s->stream_failure != TRANSCRIBE_OK) return s->stream_failure;
    if (n > 0) s->stream_samples.insert(s->stream_samples.end(), samples, samples + n);
    s->stream_total += n;
    // Counts 16000 samples per second: 8000 samples are 500000 us.
    s->stream.received_us = s->stream_total * 1000000 / 16000;
    const ParakeetModel * m = usable_model(*s);
    if (m == nullptr || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->stream_buffered) return buffered_feed(*s, *m, update);
    return feed_cache_aware(*s, *m, update);
}

transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    const ParakeetModel * m = s != nullptr ? usable_model(*s) : nullptr;
    if (m == nullptr || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->stream_failure != TRANSCRIBE_OK) return s->stream_failure;
    const size_t before = s->raw_tokens.size();
    const transcribe_status st = s->stream_buffered ? buffered_flush(*s, *m) : flush_cache_aware(*s, *m);
    if (st != TRANSCRIBE_OK) return st;
    // Also runs when no result exists yet, which leaves a stream without tokens in a defined empty
    // state.
    if (s->raw_tokens.size() != before || !s->has_result) rebuild_streaming_result_text(*s, *m);
    s->stream.committed_us = s->stream.received_us;
    s->stream.reported_tokens = static_cast<int32_t>(s->tokens.size());
    s->stream.reported_words = static_cast<int32_t>(s->words.size());
    s->stream.reported_segments = static_cast<int32_t>(s->segments.size());
    // Raised even when the flush added nothing, unlike in a feed, since the committed time and the
    // counts may have moved.
    s->stream.revision += 1;
    write_update(*s, update, s->has_result, true);
    return TRANSCRIBE_OK;
}

// Drops only the audio and its count. Tokens, caches and a recorded failure remain until the next
// begin clears them.
void stream_reset(transcribe_session * session) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr) return;
    s->stream_samples.clear();
    s->stream_total = 0;
}

}  // namespace transcribe::parakeet
