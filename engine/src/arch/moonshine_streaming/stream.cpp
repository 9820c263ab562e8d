/*
 * Carries audio through one StreamState per session: a feed appends samples to pcm_buffer, a flush
 * encodes a slice and appends its cross keys and values to per-layer host arrays, and a partial
 * decode uploads those arrays to the cache and decodes from the start token. Frame numbers and
 * sample positions count from the start of the stream, and pcm_start ties the trimmed buffer to
 * them. n_stable counts the frames held in the arrays, n_decoded those the last transcript
 * covered. stream_begin must run first, because it sizes the arrays and sets the frame geometry
 * that feeding and finalizing rely on.
 */
#include "arch/moonshine_streaming/stream.h"

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char * kName = "moonshine_streaming";
constexpr size_t kMiB = size_t{1} << 20;
constexpr int64_t kSampleRate = 16000;
// Stands in when the session's history depth is 0 or negative.
constexpr int32_t kDefaultHistoryDepth = 3;

// Gives null for a null session or one of another type, so callers test the result before using
// it.
MoonshineStreamingSession * streaming(transcribe_session * s) { return dynamic_cast<MoonshineStreamingSession *>(s); }

// The cast itself checks nothing; fields may be read only after check_extension has accepted the
// kind and size.
const transcribe_moonshine_streaming_ext * extension_of(const transcribe_stream_params * stream) {
    return stream != nullptr ? static_cast<const transcribe_moonshine_streaming_ext *>(stream->extension) : nullptr;
}

transcribe_status check_extension(const transcribe_stream_params * stream) {
    const transcribe_moonshine_streaming_ext * ext = extension_of(stream);
    if (const transcribe_status s = transcribe_ext_check(ext, kStreamKind, sizeof(transcribe_moonshine_streaming_ext));
        s != TRANSCRIBE_OK)
        return s;
    // An interval of -1 passes and later selects the default; 0 passes too and ends up as a step
    // of one frame.
    return ext != nullptr && ext->decode_interval_ms <= -2 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK;
}

// Integer division drops the fraction: one sample lasts 62.5 us and gives 62, while 320 samples
// give exactly 20000.
int64_t samples_to_us(int64_t samples) { return samples * 1000000 / kSampleRate; }

void write_update(const MoonshineStreamingSession & s, bool changed, transcribe_stream_update * update) {
    if (update == nullptr) return;
    const transcribe_session::StreamProgress & p = s.stream;
    update->text_changed = changed ? 1 : 0;
    update->revision = static_cast<int32_t>(p.revision);
    update->received_ms = p.received_us / 1000;
    update->committed_ms = p.committed_us / 1000;
    // The difference is taken in microseconds before rounding, so it can differ by one from the
    // two fields above: received 1000500 and committed 600900 give 1000, 600 and a pending value
    // of 399.
    update->pending_ms = (p.received_us - p.committed_us) / 1000;
}

// Clears the records of a transcript, leaving the stream's counters.
void clear_transcript(MoonshineStreamingSession & s) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.timestamp_kind = 0;
    s.has_result = false;
}

void warn_cap(const MoonshineStreamingModel & m) {
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
            "ignored and the transcript ends there. See transcribe_capabilities.max_audio_ms.",
            m.hparams.max_position_embeddings, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
}

// Moving pcm_start past the dropped samples keeps pcm_start plus the buffer size equal to the
// samples taken in so far. The swap with an empty vector releases the memory, which clear() would
// not do.
void drop_buffer(StreamState & st) {
    st.pcm_start += static_cast<int64_t>(st.pcm_buffer.size());
    std::vector<float>().swap(st.pcm_buffer);
}

// Acts once per stream, when the committed frames fill the position table. Nothing more can be
// placed after that, so the buffered samples, including the lookahead, are of no further use.
void mark_stream_input_capped_if_full(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    StreamState & st = s.live;
    if (st.input_capped || st.n_stable < m.hparams.max_position_embeddings) return;
    st.input_capped = true;
    s.truncated = true;
    warn_cap(m);
    drop_buffer(st);
}

// Keeps exactly the samples the next slice starts from.
void trim_pcm_buffer(StreamState & st) {
    // The next flush starts left_context frames before n_stable and reads conv_halo frames more.
    // With n_stable 100, left_context 16, conv_halo 4 and 320 samples per frame, frame 80 is the
    // first one needed, so keep is 25600. Keeping less would make that flush fail its underrun
    // check.
    const int64_t keep = int64_t{std::max(st.n_stable - st.left_context - st.conv_halo, 0)} * st.frame_samples;
    // Nothing is erased when the buffer already starts at or after keep, or when keep lies at or
    // beyond its end.
    if (st.pcm_start < keep && keep - st.pcm_start < static_cast<int64_t>(st.pcm_buffer.size())) {
        st.pcm_buffer.erase(st.pcm_buffer.begin(), st.pcm_buffer.begin() + (keep - st.pcm_start));
        st.pcm_start = keep;
    }
}

// The cross keys and values of `count` adapted frames, appended per layer.
transcribe_status project_cross_kv_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                          const float * frames, int count) {
    StreamState & st = s.live;
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto layers = static_cast<size_t>(hp.dec_n_layers);
    // The loop below indexes both lists by layer, so each needs one array per decoder layer, as
    // stream_begin sets up.
    if (st.cross_k_acc.size() != layers || st.cross_v_acc.size() != layers)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected "
                         "%d)",
                         st.cross_k_acc.size(), st.cross_v_acc.size(), hp.dec_n_layers);
    if (const transcribe_status r = ensure_compute_ctx(
            s, m, 8 * kMiB, "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
        r != TRANSCRIBE_OK)
        return r;
    const CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.graph_ctx.get(), m.weights, hp, count);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 6, count))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
    const size_t n = static_cast<size_t>(count) * static_cast<size_t>(hp.dec_d_model);
    ggml_backend_tensor_set(g.input, frames, 0, n * sizeof(float));
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming cross_kv_proj: compute failed");
    // Every early return lies above this loop, so a failed projection leaves the arrays as they
    // were. On success each array grows by the same n floats at its end, which keeps frames in
    // stream order. The copy to the host must happen now, since the next stage opens a fresh
    // compute context.
    for (size_t l = 0; l < layers; ++l) {
        for (auto [t, acc] : {std::pair{g.k[l], &st.cross_k_acc[l]}, std::pair{g.v[l], &st.cross_v_acc[l]}}) {
            const size_t at = acc->size();
            acc->resize(at + n);
            ggml_backend_tensor_get(t, acc->data() + at, 0, n * sizeof(float));
        }
    }
    return TRANSCRIBE_OK;
}

// The stream's cache for `frames` committed frames. Its cross part grows by
// doubling (from 64 frames, within the position table) and is kept from one
// partial decode to the next: a fresh cache per decode would allocate and
// clear the whole self part every decode interval.
transcribe_status ready_stream_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int32_t frames) {
    // A cache with more than one stream or too small a cross part is not reused. On reuse the self
    // part is marked empty because decoding restarts from the start token, and cross_ready stays
    // false until the new cross data has been computed in.
    if (!s.kv.empty() && s.kv.n_streams() == 1 && s.kv.n_cross() >= frames) {
        s.kv.set_used(0);
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    // For 100 frames this goes from 64 to 128. A table of 110 positions would then cut it to 110,
    // and the inner max keeps the capacity from falling below the requested frames. Growing a
    // stream from 64 to 1024 frames thus takes five allocations.
    int64_t capacity = 64;
    while (capacity < frames) capacity *= 2;
    capacity = std::min<int64_t>(capacity, std::max(frames, m.hparams.max_position_embeddings));
    return ensure_kv_cache_for_T(s, m, static_cast<int32_t>(capacity));
}

// Refills the cache's cross part from the committed frames and decodes them all from the start.
transcribe_status decode_partial(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, bool dump,
                                 bool quiet) {
    StreamState & st = s.live;
    const MoonshineStreamingHParams & hp = m.hparams;
    if (st.n_stable <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Cleared before any step that can fail, so an error leaves an empty transcript with
    // has_result false instead of an outdated one.
    clear_transcript(s);
    if (const transcribe_status r = ready_stream_cache(s, m, st.n_stable); r != TRANSCRIBE_OK) return r;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    // Each layer must hold exactly n_stable rows of dec_d_model floats. The uploads below read
    // that many from every array, so a shorter one would be read past its end.
    const size_t expected = static_cast<size_t>(st.n_stable) * static_cast<size_t>(hp.dec_d_model);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const size_t k = static_cast<size_t>(l) < st.cross_k_acc.size() ? st.cross_k_acc[static_cast<size_t>(l)].size() : 0;
        const size_t v = static_cast<size_t>(l) < st.cross_v_acc.size() ? st.cross_v_acc[static_cast<size_t>(l)].size() : 0;
        if (k != expected || v != expected)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                             l, k, v, expected);
    }
    if (const transcribe_status r = ensure_compute_ctx(
            s, m, 8 * kMiB, "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
        r != TRANSCRIBE_OK)
        return r;
    // Only the first n_stable cross frames are handed to the graph; the cache may have room for
    // more.
    const CrossKVCommitBuild g = build_cross_kv_commit_graph(s.graph_ctx.get(), hp, s.kv, st.n_stable);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 7, st.n_stable))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
    for (size_t l = 0; l < g.k_in.size(); ++l) {
        ggml_backend_tensor_set(g.k_in[l], st.cross_k_acc[l].data(), 0, expected * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], st.cross_v_acc[l].data(), 0, expected * sizeof(float));
    }
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming cross_kv_commit: compute failed");
    // Set only once the graph has been computed, and before the decoder reads the cross part.
    s.kv.cross_ready = true;
    if (const transcribe_status r = decode_from_kv_cache(s, m, st.n_stable, dump, quiet); r != TRANSCRIBE_OK) return r;
    // A capped stream counts as truncated however this decode itself came to its end.
    if (st.input_capped) s.truncated = true;
    // Advanced only on success, so after a failed decode stream_finalize still finds frames left
    // to decode.
    st.n_decoded = st.n_stable;
    s.cross_frames = st.n_stable;
    return TRANSCRIBE_OK;
}

}  // namespace

std::vector<int32_t> token_ids_from_rows(const std::vector<transcribe_session::TokenEntry> & tokens) {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const transcribe_session::TokenEntry & t : tokens) ids.push_back(t.id);
    return ids;
}

// With depth 3, the lists 5 8 9, then 5 8 7 2, then 5 8 7 4 give 2, since only 5 8 is common to
// all three. After the first two calls the result is still 0. Each call changes the history, so it
// should run once per partial decode.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int32_t> & ids) {
    const int32_t depth = s.stream.history_depth > 0 ? s.stream.history_depth : kDefaultHistoryDepth;
    std::deque<std::vector<int32_t>> & history = s.live.token_history;
    history.push_back(ids);
    while (history.size() > static_cast<size_t>(depth)) history.pop_front();
    if (history.size() < static_cast<size_t>(depth)) return 0;
    const std::vector<int32_t> & oldest = history.front();
    // Starts from the whole oldest list and can only shrink; comparing that list with itself
    // changes nothing.
    size_t common = oldest.size();
    for (const std::vector<int32_t> & entry : history) {
        size_t i = 0;
        while (i < common && i < entry.size() && entry[i] == oldest[i]) ++i;
        common = i;
    }
    return static_cast<int32_t>(common);
}

// Example with left_context 16, lookahead 12 and conv_halo 4: committing frames 100 to 120 uses
// the window 84 to 132. The slice starts at frame 80, the encoder returns 52 rows, the first 20
// are skipped and the next 20 are kept. The remaining 12 served only as lookahead and are encoded
// again in a later flush.
transcribe_status flush_stable_frames(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                      int32_t window_first, int32_t window_end, int32_t first, int32_t end) {
    StreamState & st = s.live;
    const MoonshineStreamingHParams & hp = m.hparams;
    if (first >= end || window_first < 0 || window_first > first || window_end < end)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Near the start of the stream fewer frames precede the window: window_first 2 with conv_halo
    // 4 gives a halo of 2, so the slice begins at sample 0.
    const int32_t halo = std::min(st.conv_halo, window_first);
    const int64_t slice_start = int64_t{st.frame_samples} * (window_first - halo);
    // Samples before pcm_start are gone, and the offset into the buffer computed below would be
    // negative.
    if (slice_start < st.pcm_start)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                         static_cast<long long>(slice_start), static_cast<long long>(st.pcm_start));
    const int64_t slice_end = int64_t{st.frame_samples} * window_end;
    if (slice_end > st.pcm_start + static_cast<int64_t>(st.pcm_buffer.size())) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t length = slice_end - slice_start;
    // The encoder takes a positive multiple of frame_len and an int count, so the length is
    // checked before the narrowing cast.
    if (length <= 0 || hp.frame_len < 1 || length % hp.frame_len != 0 || length > INT32_MAX)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> encoded, adapted;
    int32_t t = 0;
    if (const transcribe_status r = encode_window_to_host(s, m, st.pcm_buffer.data() + (slice_start - st.pcm_start),
                                                          static_cast<int>(length), false, encoded, t);
        r != TRANSCRIBE_OK)
        return r;
    const int32_t expected = window_end - window_first + halo;
    // The row offset below assumes one encoder row per slice frame; with another count it would
    // pick rows belonging to other frames.
    if (t != expected)
        return log_error(TRANSCRIBE_ERR_GGUF, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", t,
                         expected);
    const auto d = static_cast<size_t>(hp.enc_d_model);
    const float * taken = encoded.data() + static_cast<size_t>(first - window_first + halo) * d;
    // Passing first as the position gives a frame the same position row whichever slice it was
    // encoded in.
    if (const transcribe_status r = apply_adapter_window(s, m, taken, end - first, first, false, adapted);
        r != TRANSCRIBE_OK)
        return r;
    if (adapted.size() != static_cast<size_t>(end - first) * static_cast<size_t>(hp.dec_d_model)) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status r = project_cross_kv_window(s, m, adapted.data(), end - first); r != TRANSCRIBE_OK)
        return r;
    // Moved last, so a failure above leaves both the count and the cross arrays unchanged and the
    // same frames can be flushed again.
    st.n_stable = end;
    return TRANSCRIBE_OK;
}

// Reads the session without changing it. stream_begin repeats both checks, so it does not depend
// on this call.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params *,
                                  const transcribe_stream_params * stream) {
    if (session == nullptr || usable_model(*session) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return check_extension(stream);
}

transcribe_status stream_begin(transcribe_session * base, const transcribe_run_params * params,
                               const transcribe_stream_params * stream) {
    MoonshineStreamingSession * s = streaming(base);
    if (s == nullptr || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status r = check_extension(stream); r != TRANSCRIBE_OK) return r;
    const transcribe_moonshine_streaming_ext * ext = extension_of(stream);
    // Any negative interval that passed the check, which means -1, selects the default here.
    const int64_t interval = ext == nullptr || ext->decode_interval_ms < 0 ? kDefaultDecodeIntervalMs
                                                                            : ext->decode_interval_ms;
    debug::init();
    const MoonshineStreamingHParams & hp = m->hparams;
    StreamState & st = s->live;
    // Drops everything left from an earlier stream; the geometry and the per-layer arrays must be
    // set again after this.
    st = StreamState{};
    st.cross_k_acc.assign(static_cast<size_t>(hp.dec_n_layers), {});
    st.cross_v_acc.assign(static_cast<size_t>(hp.dec_n_layers), {});
    st.left_context = hp.left_context();
    st.lookahead = hp.lookahead();
    st.frame_samples = hp.frame_samples();
    // The caller's record may be shorter than ours: only what it has is copied.
    std::memcpy(&st.run_params, params, std::min<size_t>(sizeof st.run_params, params->struct_size));
    // The milliseconds are multiplied by the sample rate below, so the frame length of 4 *
    // frame_len samples carries the same factor of 1000. The fallback avoids dividing by zero.
    const int64_t per_frame = hp.frame_len >= 1 ? int64_t{4} * hp.frame_len * 1000 : 1000;
    // Rounds up: with frame_len 80, an interval of 240 ms gives 12 frames and 250 ms gives 13. The
    // lower bound turns an interval of 0 into one frame.
    st.decode_step_frames =
        static_cast<int32_t>(std::clamp<int64_t>((interval * kSampleRate + per_frame - 1) / per_frame, 1, INT32_MAX));
    // The cache keeps its memory for the new stream; only its contents are declared void.
    s->kv.set_used(0);
    s->kv.cross_ready = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    // A new stream reports its own audio and revisions.
    const int32_t depth = s->stream.history_depth;
    s->stream = {};
    // The depth is a setting stored among the counters, so it has to survive their reset.
    s->stream.history_depth = depth;
    return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session * base, const float * samples, int n,
                              transcribe_stream_update * update) {
    MoonshineStreamingSession * s = streaming(base);
    if (s == nullptr || n < 0 || (samples == nullptr && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Checked before the samples are counted or stored, so a call aborted here consumes nothing.
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    StreamState & st = s->live;
    transcribe_session::StreamProgress & p = s->stream;
    p.received_us += samples_to_us(n);
    // Audio past the limit is counted as received and committed at once, which keeps pending at 0
    // and the buffer from growing.
    if (st.input_capped) {
        p.committed_us = p.received_us;
        write_update(*s, false, update);
        return TRANSCRIBE_OK;
    }
    st.pcm_buffer.insert(st.pcm_buffer.end(), samples, samples + n);
    const int64_t total = st.pcm_start + static_cast<int64_t>(st.pcm_buffer.size());
    // A frame is ready only when lookahead more frames have arrived. With 320 samples per frame
    // and a lookahead of 12, 3200 samples give -2, which commits nothing, and 51200 samples give
    // 148.
    const int64_t ready = st.frame_samples > 0 ? total / st.frame_samples - st.lookahead : 0;
    const auto target = static_cast<int32_t>(std::min<int64_t>(m->hparams.max_position_embeddings, ready));
    bool changed = false;
    if (st.n_stable < target) {
        // The window ends at target + lookahead, which cannot exceed the whole frames received, so
        // the slice lies within the buffer.
        if (const transcribe_status r =
                flush_stable_frames(*s, *m, std::max(st.n_stable - st.left_context, 0), target + st.lookahead,
                                    st.n_stable, target);
            r != TRANSCRIBE_OK)
            return r;
        // Runs before the decode, because decode_partial reads input_capped to mark the transcript
        // as truncated.
        mark_stream_input_capped_if_full(*s, *m);
        p.committed_us = samples_to_us(int64_t{st.frame_samples} * st.n_stable);
        // Must follow the flush: the amount to keep depends on the new n_stable.
        trim_pcm_buffer(st);
        // With a step of 12 and 100 frames decoded, the next decode waits for frame 112. Feeds
        // that commit no frames do not get here, since the text could not gain anything from them.
        if (st.n_stable - st.n_decoded >= st.decode_step_frames && st.n_stable - st.n_decoded > 0) {
            // Copied because decode_partial clears full_text before it decodes.
            const std::string before = s->full_text;
            if (const transcribe_status r = decode_partial(*s, *m, false, true); r != TRANSCRIBE_OK) return r;
            const int32_t stable = stable_token_prefix_from_history(*s, token_ids_from_rows(s->tokens));
            // The reported count does not go back: after 7 stable tokens, an agreement of only 5
            // leaves it at 7.
            p.reported_tokens = std::max(p.reported_tokens, stable);
            // A decode that yields the same text does not raise the revision.
            if (s->full_text != before) {
                ++p.revision;
                changed = true;
            }
        }
    }
    write_update(*s, changed, update);
    return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session * base, transcribe_stream_update * update) {
    MoonshineStreamingSession * s = streaming(base);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    StreamState & st = s->live;
    transcribe_session::StreamProgress & p = s->stream;
    const int32_t limit = m->hparams.max_position_embeddings;
    // Unlike a feed, a failed flush or decode here still fills in the update, with text_changed
    // telling whether a result is present.
    const auto failed = [&](transcribe_status r) {
        write_update(*s, s->has_result, update);
        return r;
    };
    // The buffer may be empty although audio was received, for instance after the cap dropped it;
    // pcm_start is then above 0.
    if (!st.pcm_buffer.empty() || st.pcm_start != 0) {
        const size_t frame_len = static_cast<size_t>(std::max(m->hparams.frame_len, 1));
        // Pads with silence up to the next multiple: with frame_len 80, 1000 samples become 1040,
        // and 1040 stay as they are.
        if (st.pcm_buffer.size() % frame_len != 0)
            st.pcm_buffer.resize((st.pcm_buffer.size() / frame_len + 1) * frame_len, 0.0f);
        // No lookahead is subtracted here, because no further audio will come.
        const int64_t all = st.frame_samples > 0
                                ? (st.pcm_start + static_cast<int64_t>(st.pcm_buffer.size())) / st.frame_samples
                                : 0;
        const auto target = static_cast<int32_t>(std::min<int64_t>(limit, all));
        if (st.n_stable < target) {
            // Uses whatever lookahead exists. With 150 frames in all and a lookahead of 12, a
            // target of 150 ends the window at 150; if the table stops at 140, the window runs on
            // to 150 as context for the last frames.
            const auto window_end = static_cast<int32_t>(std::min<int64_t>(int64_t{target} + st.lookahead, all));
            if (const transcribe_status r = flush_stable_frames(*s, *m, std::max(st.n_stable - st.left_context, 0),
                                                                window_end, st.n_stable, target);
                r != TRANSCRIBE_OK)
                return failed(r);
        }
        // Applies only when there is more audio than the table holds; a stream of exactly limit
        // frames loses nothing here. It comes before the decode so that the transcript is marked
        // truncated.
        if (all > limit && !st.input_capped && st.n_stable >= limit) {
            st.input_capped = true;
            s->truncated = true;
            warn_cap(*m);
            drop_buffer(st);
        }
        if (st.n_stable > 0) {
            // A last partial that already covered every frame stands as the final transcript;
            // has_result is false when that decode failed or none took place.
            if (st.n_decoded < st.n_stable || !s->has_result) {
                if (const transcribe_status r = decode_partial(*s, *m, true, false); r != TRANSCRIBE_OK) return failed(r);
            } else if (s->truncated) {
                // Partial decodes log their truncation at debug level only, so the warning is
                // given now that this partial becomes final.
                log_msg(TRANSCRIBE_LOG_WARN,
                        "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                        "incomplete.",
                        s->repetition_stopped ? "stopped when the output began repeating"
                                              : "reached the generation budget");
            }
            p.committed_us = p.received_us;
            // Everything in the final transcript is reported, without waiting for several decodes
            // to agree.
            p.reported_tokens = static_cast<int32_t>(s->tokens.size());
            p.reported_words = static_cast<int32_t>(s->words.size());
            p.reported_segments = static_cast<int32_t>(s->segments.size());
            st.token_history.clear();
            // Raised on every successful finalize, even when the text is the same as in the last
            // partial.
            ++p.revision;
            write_update(*s, s->has_result, update);
            return TRANSCRIBE_OK;
        }
    }
    // Reached when there was no audio or not enough for a single frame: no decode runs, and all
    // received time counts as committed.
    p.committed_us = p.received_us;
    ++p.revision;
    write_update(*s, false, update);
    return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session * base) {
    MoonshineStreamingSession * s = streaming(base);
    if (s == nullptr) return;
    StreamState & st = s->live;
    std::vector<float>().swap(st.pcm_buffer);
    st.pcm_start = 0;
    // The arrays are emptied but stay in place, one per layer, because project_cross_kv_window
    // refuses any other number of them.
    for (std::vector<float> & acc : st.cross_k_acc) acc.clear();
    for (std::vector<float> & acc : st.cross_v_acc) acc.clear();
    st.n_stable = st.n_decoded = 0;
    st.input_capped = false;
    st.token_history.clear();
}

}  // namespace transcribe::moonshine_streaming
