/*
 * Transcribes audio that arrives in pieces, keeping the caches and counters of the stream in the
 * session's `live` state between calls. A stream is begun, fed and finalized in that order, and
 * once enough new samples have gathered a feed runs a pass. The pass takes new samples through mel
 * features, the convolutional embedder, the encoder and then the decoder, which consumes one audio
 * token per position. Sample, frame and token counts are absolute from the start of the padded
 * clip or the received audio, so buffers can drop their front while a base counter keeps the
 * indices right.
 */
#include "arch/voxtral_realtime/stream.h"

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/time_conditioning.h"
#include "arch/voxtral_realtime/graph_io.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/audio_lm/model.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace transcribe::voxtral_realtime {
namespace {

constexpr uint32_t kStreamKind = TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T');
constexpr uint64_t kStreamExtSize = 24;
constexpr int32_t kEncoderRows = 1536;
constexpr int32_t kMaxPass = 512;  // encoder frames per chunk graph
constexpr int32_t kContextFrames = 4;  // mel frames recomputed at each window's start
// Added after the delay when the stream ends, so the final length matches the offline run's
// padding of delay + 11 tokens.
constexpr int32_t kTailTokens = 11;
constexpr size_t kChunkMib = 64;
constexpr size_t kEncoderMib = 256;
constexpr int kStreamSite = 3845;

// The cast itself checks nothing; stream_validate tests kind and size before a field is read, and
// stream_begin calls it first.
const auto * extension_of(const transcribe_stream_params * stream) {
    return stream != nullptr ? static_cast<const transcribe_voxtral_realtime_stream_ext *>(stream->extension) : nullptr;
}

// Gives null for a null session or one of another family, which the callers that take outside
// input test for.
Session * streaming_session(transcribe_session * session) { return dynamic_cast<Session *>(session); }

const Model * model_of(const transcribe_session * session) {
    return session != nullptr ? dynamic_cast<const Model *>(session->model) : nullptr;
}

// At least 1, because the results of this are used as divisors.
int32_t rate_of(const Model & m) { return std::max(m.hparams.frontend.mel.sample_rate, 1); }

// Samples received since the stream began: those already released from the front of the buffer
// plus those still held.
int64_t received(const StreamState & st) { return st.released + static_cast<int64_t>(st.samples.size()); }

// Allocates, fills and computes one graph on the session's scheduler.
transcribe_status run_graph(Session & s, const Model & m, ggml_cgraph * graph, const std::function<void()> & inputs,
                            int64_t * us = nullptr) {
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    // Inputs can be uploaded only after this point, since the graph's tensors have no memory
    // before allocation; that is why they come as a callback.
    if (!alloc_sched_graph(s.sched, graph, "voxtral_realtime", kStreamSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral_realtime: stream graph allocation failed \u2014 out of memory.");
    inputs();
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
    // Adds to the counter instead of setting it, so several passes sum up; uploads and allocation
    // are not included.
    if (us != nullptr) *us += ggml_time_us() - t0;
    if (st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(st));
    return TRANSCRIBE_OK;
}

// Resets the counters and buffers, but not the delay, interval, convolution caches, encoder cache,
// timers or open flag, which stream_begin and stream_reset handle themselves. A total of -1 means
// the final token count is not known yet.
void clear_state(StreamState & st) {
    st.samples.clear();
    st.released = 0;
    st.last_pass_size = 0;
    st.consumed = 0;
    st.write_slot = 0;
    st.ring_base = st.encoded = 0;
    st.store.clear();
    st.store_base = st.available = 0;
    st.prefilled = st.finished = false;
    st.pos = 0;
    st.last = 0;
    st.tokens.clear();
    st.total = -1;
    st.prefill_logits.clear();
    st.gen8_logits.clear();
}

void fill_update(const Session & s, const Model & m, bool changed, bool final, transcribe_stream_update * update) {
    // A caller whose struct is smaller than the current one gets nothing written, so no field can
    // land outside its memory.
    if (update == nullptr || update->struct_size < sizeof(transcribe_stream_update)) return;
    const int64_t received_ms = received(s.live) * 1000 / rate_of(m);
    update->text_changed = changed || final;
    update->revision = static_cast<int32_t>(s.stream.revision);
    update->received_ms = received_ms;
    // On the final update all received audio counts as committed; before that the value comes from
    // the session's stream state.
    update->committed_ms = final ? received_ms : s.stream.committed_us / 1000;
    update->pending_ms = 0;
}

// Replaces the earlier result with a single segment holding the whole text so far, ending at the
// received duration.
void publish(Session & s, const std::string & text, int64_t end_ms) {
    s.full_text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    s.segments.clear();
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    segment.t1_ms = end_ms;
    s.segments.push_back(std::move(segment));
}

// Mel frames [consumed, consumed + m) of the window's features (mel-major,
// first frame s0) through the embedder, then the encoder in passes of at
// most 512 frames: new audio tokens in the store.
transcribe_status encode_frames(Session & s, const Model & m, int64_t s0, int n_frames, int32_t count) {
    StreamState & st = s.live;
    const HParams & hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t_conv = ggml_time_us();
    if (const transcribe_status r = new_context(s, kChunkMib); r != TRANSCRIBE_OK) return r;
    const EmbedderChunkGraph eg = build_embedder_chunk_graph(s.graph_ctx.get(), m.weights, hp, count);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Skips the context frames at the window's start: with 40 frames consumed the window starts at
    // frame 36, so the first new frame has index 4.
    const size_t mels = static_cast<size_t>(hp.enc_num_mel_bins), first = static_cast<size_t>(st.consumed - s0);
    std::vector<float> chunk(mels * static_cast<size_t>(count));
    for (size_t f = 0; f < static_cast<size_t>(count); ++f)
        for (size_t j = 0; j < mels; ++j) chunk[f * mels + j] = s.features[j * static_cast<size_t>(n_frames) + first + f];
    if (const transcribe_status r = run_graph(s, m, eg.graph, [&] {
            upload(eg.mel, chunk.data(), chunk.size());
            upload(eg.conv0_cache, st.conv0.data(), st.conv0.size());
            upload(eg.conv1_cache, st.conv1.data(), st.conv1.size());
        });
        r != TRANSCRIBE_OK)
        return r;
    const std::vector<float> embed = read_floats(eg.output);
    // The last two mel frames become the left context of the next chunk's first convolution, so
    // chunk borders give no seam. This needs at least two frames per chunk, which the grouping
    // guarantees.
    st.conv0.assign(chunk.end() - static_cast<ptrdiff_t>(2 * mels), chunk.end());
    st.conv1 = read_floats(eg.conv1_next);
    st.consumed += count;
    st.conv_us += ggml_time_us() - t_conv;

    const int64_t t_enc = ggml_time_us();
    const int32_t r_factor = hp.proj_downsample, window = hp.enc_sliding_window, d = hp.enc_d_model;
    // The pass size is rounded down to a multiple of the downsampling factor so that no audio
    // token is split between passes: a factor of 4 gives 512, a factor of 3 gives 510.
    const int32_t rows = st.enc_kv.n_ctx, frames = eg.n_out, most = kMaxPass / r_factor * r_factor;
    for (int32_t done = 0; done < frames;) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t n_new = std::min(most, frames - done);
        // When the new rows don't fit, the newest rows move to the front and ring_base advances by
        // the number discarded, which keeps ring_base + write_slot equal to encoded. With 1536
        // rows, a window of 750, 1400 rows written and 512 new ones, 750 are kept, ring_base grows
        // by 650 and writing resumes at row 750.
        if (st.write_slot + n_new > rows) {
            const int32_t keep = std::min(window, st.write_slot);
            compact_enc_ring(s, m, keep, st.write_slot);
            st.ring_base += st.write_slot - keep;
            st.write_slot = keep;
        }
        if (const transcribe_status r = new_context(s, kEncoderMib); r != TRANSCRIBE_OK) return r;
        // The oldest row the first new frame may attend to, as a window counts the frame itself.
        // With a window of 750 and write_slot 1000, reading starts at row 251.
        const int32_t read_start = std::max(0, st.write_slot - window + 1);
        const int32_t read_len = st.write_slot + n_new - read_start;
        const EncoderChunkGraph g = build_encoder_chunk_graph(s.graph_ctx.get(), m.weights, hp, st.enc_kv, n_new,
                                                              st.write_slot, read_start, read_len, s.flash_encoder);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        std::vector<int32_t> positions(static_cast<size_t>(n_new));
        // Positions count frames since the stream began, not cache rows, so compaction does not
        // shift them.
        for (int32_t i = 0; i < n_new; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(st.encoded + i);
        // Later frames of the pass have a later window than the first, so the mask narrows the
        // shared read range for each. Its key range starts at the absolute position of read_start,
        // hence the added ring_base.
        const std::vector<ggml_fp16_t> mask = window_mask(n_new, st.encoded, read_len, st.ring_base + read_start, window);
        if (const transcribe_status r = run_graph(s, m, g.graph, [&] {
                upload(g.embed, embed.data() + static_cast<size_t>(done) * static_cast<size_t>(d),
                       static_cast<size_t>(n_new) * static_cast<size_t>(d));
                upload(g.positions, positions.data(), positions.size());
                upload(g.mask, mask.data(), mask.size());
            }, &st.enc_compute_us);
            r != TRANSCRIBE_OK)
            return r;
        const std::vector<float> tokens = read_floats(g.output);
        st.store.insert(st.store.end(), tokens.begin(), tokens.end());
        st.write_slot += n_new;
        st.encoded += n_new;
        st.available += g.n_tokens;
        done += n_new;
    }
    st.enc_us += ggml_time_us() - t_enc;
    return TRANSCRIBE_OK;
}

// The row of an absolute audio token index. The token must lie between store_base and available,
// and the pointer holds only until the store next grows or is trimmed.
const float * store_row(const Session & s, const Model & m, int64_t token) {
    return s.live.store.data() + static_cast<size_t>(token - s.live.store_base) * static_cast<size_t>(m.hparams.dec_hidden);
}

// Runs the first `t` positions in one graph, the begin token and then pad tokens, each paired with
// its audio token. The caller must have at least `t` audio tokens, and row 0 must still be in the
// store, which holds because trimming waits for `prefilled`.
transcribe_status prefill(Session & s, const Model & m, int32_t t) {
    StreamState & st = s.live;
    const HParams & hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    // Prefill writes from position 0, so contents left in the decoder cache are wiped first.
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
    s.kv.n_keys = s.kv.n_values = 0;
    std::vector<int32_t> ids(static_cast<size_t>(t), m.prompt.pad);
    ids[0] = m.prompt.bos;
    if (const transcribe_status r = new_context(s, kChunkMib); r != TRANSCRIBE_OK) return r;
    const PrefillGraph g =
        build_prefill_graph(s.graph_ctx.get(), m.weights, hp, s.kv, s.ada_scales, t, s.flash_decoder, false);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int32_t i = 0; i < t; ++i) positions[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = window_mask(t, 0, t, 0, t);
    if (const transcribe_status r = run_graph(s, m, g.graph, [&] {
            upload(g.ids, ids.data(), ids.size());
            upload(g.audio, store_row(s, m, 0), static_cast<size_t>(t) * static_cast<size_t>(hp.dec_hidden));
            upload(g.positions, positions.data(), positions.size());
            upload(g.mask, mask.data(), mask.size());
        });
        r != TRANSCRIBE_OK)
        return r;
    s.kv.n_keys = s.kv.n_values = t;
    const std::vector<float> logits = read_floats(g.logits);
    if (debug::enabled()) st.prefill_logits = logits;
    // The logits yield the first generated token, which becomes the decoder input at position `t`,
    // where steps() takes over.
    st.last = causal_lm::argmax_first(logits);
    st.tokens.push_back(st.last);
    st.pos = t;
    st.prefilled = true;
    return TRANSCRIBE_OK;
}

// Decodes greedily, one position per available audio token, until audio runs out, the end token
// appears or the context cap is reached. It leaves `last` and `pos` ready for the next pass to
// continue.
transcribe_status steps(Session & s, const Model & m, bool final, int32_t t) {
    StreamState & st = s.live;
    const HParams & hp = m.hparams;
    const int32_t n_kv = s.kv.n_ctx, window = hp.dec_sliding_window;
    if (const transcribe_status r = new_context(s, kChunkMib); r != TRANSCRIBE_OK) return r;
    // The graph is built and allocated once with a mask over the whole cache, then computed again
    // for each position with new inputs. Using run_graph here would reset and reallocate the
    // scheduler for every token.
    const RowsGraph g = build_step_graph(s.graph_ctx.get(), m.weights, hp, s.kv, s.ada_scales, n_kv, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "voxtral_realtime", kStreamSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral_realtime: stream step graph allocation failed \u2014 out of memory.");
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t cap = hp.dec_max_position_embeddings;
    int64_t tokens = st.available;
    // At the end of the stream, decoding stops at the token count of the padded clip even if more
    // were available.
    if (final && st.total >= 0) tokens = std::min(tokens, st.total);
    const int64_t limit = std::min(cap, tokens);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    while (st.pos < limit) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t position = static_cast<int32_t>(st.pos);
        // The decoder cache is a ring: a position overwrites the row of the one n_kv before it.
        // This needs n_kv to be at least the window, which stream_begin ensures, or a row still in
        // view would be lost.
        const int64_t row = st.pos % n_kv;
        std::fill(mask.begin(), mask.end(), shut);
        // Opens the rows of the last `window` positions, including the current one, wrapping
        // around the ring. With 8 rows, a window of 4 and position 9, positions 6 to 9 open rows
        // 6, 7, 0 and 1.
        for (int64_t q = std::max<int64_t>(0, st.pos - window + 1); q <= st.pos; ++q)
            mask[static_cast<size_t>(q % n_kv)] = open;
        upload(g.ids, &st.last, 1);
        upload(g.audio, store_row(s, m, st.pos), static_cast<size_t>(hp.dec_hidden));
        upload(g.positions, &position, 1);
        upload(g.rows, &row, 1);
        upload(g.mask, mask.data(), mask.size());
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
        // Prefill yields generated token 0 and position `t` yields token 1, so position t + 7
        // yields token 8.
        if (debug::enabled() && st.pos == t + 7) st.gen8_logits = read_floats(g.logits);
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        st.last = next;
        ++st.pos;
        s.kv.n_keys = s.kv.n_values = static_cast<int32_t>(std::min<int64_t>(n_kv, st.pos + 1));
        // The end token is not stored, and `finished` keeps later passes from decoding further.
        if (next == m.prompt.eos) {
            st.finished = true;
            break;
        }
        st.tokens.push_back(next);
    }
    // Warns once per stream, as `truncated` stays set until the next stream_begin. Reaching the
    // cap with no audio tokens beyond it does not count as truncation.
    if (cap < tokens && !st.finished && st.pos >= cap && !s.truncated) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                static_cast<int>(cap));
    }
    return TRANSCRIBE_OK;
}

void log_final(const Session & s) {
    const StreamState & st = s.live;
    if (env::flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
        const double mel = st.mel_us / 1e3, conv = st.conv_us / 1e3, enc = st.enc_us / 1e3, dec = st.dec_us / 1e3;
        const double sum = mel + conv + enc + dec, compute = st.enc_compute_us / 1e3;
        // Returns 0 when nothing was timed, avoiding a division by zero.
        const auto share = [&](double v) { return sum > 0.0 ? v * 100.0 / sum : 0.0; };
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                mel, share(mel), conv, share(conv), enc, share(enc), compute, enc - compute, dec, share(dec), sum);
        const Model & m = *model_of(&s);
        log_msg(TRANSCRIBE_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                st.samples.size(), static_cast<double>(st.samples.size()) / rate_of(m),
                st.store.size() / static_cast<size_t>(m.hparams.dec_hidden), static_cast<int>(st.available));
    }
    if (!debug::enabled()) return;
    const Model & m = *model_of(&s);
    // With debugging enabled the store is never trimmed during a pass, so this dump holds the
    // audio tokens from the first one on.
    const int64_t hidden = m.hparams.dec_hidden, rows = static_cast<int64_t>(st.store.size()) / hidden;
    const int64_t store_shape[2] = {hidden, rows};
    debug::dump_host_f32("proj.out", st.store.data(), static_cast<int64_t>(st.store.size()), store_shape, 2, "proj");
    const int64_t vocab = m.hparams.dec_vocab_size;
    if (!st.prefill_logits.empty())
        debug::dump_host_f32("stream.logits_raw", st.prefill_logits.data(), vocab, &vocab, 1, "stream");
    if (!st.gen8_logits.empty())
        debug::dump_host_f32("stream.logits_raw.gen8", st.gen8_logits.data(), vocab, &vocab, 1, "stream");
}

}  // namespace

// Leaves room for a full window plus the largest pass, so a pass always fits after compaction. A
// window of 750 needs 1262 rows and gets 1536; a window of 1200 gets 1712.
int32_t encoder_cache_rows(const HParams & hp) { return std::max(kEncoderRows, hp.enc_sliding_window + kMaxPass); }

// Moves the `keep` rows before `end` to the front of each layer, in keys and values alike. It
// changes only the tensors; the caller must update write_slot and ring_base to match.
void compact_enc_ring(Session & s, const Model & m, int32_t keep, int32_t end) {
    const causal_lm::KvCache & cache = s.live.enc_kv;
    if (keep <= 0 || end < keep || cache.k == nullptr) return;
    const HParams & hp = m.hparams;
    // The float size matches the KV_F32 type with which stream_begin creates this cache; another
    // cache type would need another row size.
    const size_t row = static_cast<size_t>(hp.enc_n_heads) * static_cast<size_t>(hp.enc_head_dim) * sizeof(float);
    const size_t layer = static_cast<size_t>(cache.n_ctx) * row, bytes = static_cast<size_t>(keep) * row;
    // Source and destination overlap when `keep` exceeds half of `end`, so the rows go through
    // host memory instead of being copied in place.
    std::vector<uint8_t> staging(bytes);
    for (int32_t l = 0; l < hp.enc_n_layers; ++l)
        for (ggml_tensor * t : {cache.k, cache.v}) {
            const size_t base = static_cast<size_t>(l) * layer;
            ggml_backend_tensor_get(t, staging.data(), base + static_cast<size_t>(end - keep) * row, bytes);
            ggml_backend_tensor_set(t, staging.data(), base, bytes);
        }
}

transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params *,
                                  const transcribe_stream_params * stream) {
    const Model * m = model_of(session);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * ext = extension_of(stream);
    if (const transcribe_status s = transcribe_ext_check(ext, kStreamKind, kStreamExtSize); s != TRANSCRIBE_OK) return s;
    if (ext == nullptr) return TRANSCRIBE_OK;
    const int32_t d = ext->num_delay_tokens;
    // Accepts a delay of -1 for the model's default, 1 to 15, or 30. An interval of -1 selects the
    // default and 0 is allowed.
    if (!(d == -1 || d == 30 || (d >= 1 && d <= 15)) || ext->process_interval_ms < -1)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream) {
    if (const transcribe_status s = stream_validate(session, params, stream); s != TRANSCRIBE_OK) return s;
    Session & s = *streaming_session(session);
    const Model & m = *model_of(session);
    const HParams & hp = m.hparams;
    StreamState & st = s.live;
    const auto * ext = extension_of(stream);
    st.delay = ext != nullptr && ext->num_delay_tokens >= 0 ? ext->num_delay_tokens : hp.default_delay;
    st.interval_ms = ext != nullptr && ext->process_interval_ms != -1 ? ext->process_interval_ms : 1000;
    clear_state(st);
    // Zeroed caches stand for the context before the first frame, which has no real predecessor.
    st.conv0.assign(static_cast<size_t>(hp.enc_num_mel_bins) * 2, 0.0f);
    st.conv1.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    st.mel_us = st.conv_us = st.enc_us = st.enc_compute_us = st.dec_us = 0;
    // The stream stays closed until everything below has succeeded, so a failed begin cannot be
    // followed by a feed.
    st.open = false;
    s.stream_open = 0;
    st.enc_kv.free();
    if (!causal_lm::kv_init(st.enc_kv, m.primary_backend, encoder_cache_rows(hp), hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, causal_lm::KV_F32))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral_realtime stream_begin: encoder KV cache allocation failed \u2014 out of memory.");
    ggml_backend_buffer_clear(st.enc_kv.buffer.get(), 0);
    // A decoder cache left by an earlier run is reused if it holds at least one sliding window. It
    // may be larger, which is why steps() wraps at the cache's own size and not at the window.
    if (s.kv.k == nullptr || s.kv.n_ctx < hp.dec_sliding_window) {
        s.kv.free();
        const causal_lm::DecoderShape shape = decoder_shape(hp);
        if (!causal_lm::kv_init(s.kv, m.primary_backend, hp.dec_sliding_window, shape.n_kv_heads, shape.head_dim,
                                shape.n_layers, audio_lm::kv_type(s)))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                             "voxtral_realtime stream_begin: decoder KV cache allocation failed \u2014 out of memory.");
    }
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
    s.kv.n_keys = s.kv.n_values = 0;
    // The time conditioning depends on the delay, so it is computed anew for each stream.
    if (const transcribe_status r = compute_ada_scales(s, m, st.delay); r != TRANSCRIBE_OK) return r;
    debug::init();
    s.clear_result();
    s.truncated = false;
    // An offline run in mid-stream would replace the decoder cache and the time conditioning.
    st.open = true;
    s.stream_open = 1;
    return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session * session, const float * samples, int n,
                              transcribe_stream_update * update) {
    Session * s = streaming_session(session);
    const Model * m = model_of(session);
    if (s == nullptr || m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    StreamState & st = s->live;
    // Without a stream the caches are empty: the first pass would read past them.
    if (!st.open) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples != nullptr && n > 0) st.samples.insert(st.samples.end(), samples, samples + n);
    const int64_t rate = rate_of(*m);
    s->stream.received_us = received(st) * 1000000 / rate;
    bool changed = false;
    const int64_t due = rate * int64_t{st.interval_ms} / 1000;
    // last_pass_size is the buffer size after the previous pass had released samples, so the
    // difference counts only samples fed since. At 16000 Hz and 1000 ms a pass waits for 16000 new
    // samples; with an interval of 0 each feed runs one.
    if (static_cast<int64_t>(st.samples.size()) - static_cast<int64_t>(st.last_pass_size) >= due) {
        if (const transcribe_status r = stream_process(*s, *m, false, &changed); r != TRANSCRIBE_OK) return r;
        st.last_pass_size = st.samples.size();
    }
    fill_update(*s, *m, changed, false, update);
    return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update) {
    Session * s = streaming_session(session);
    const Model * m = model_of(session);
    if (s == nullptr || m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (!s->live.open) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_status r = stream_process(*s, *m, true, nullptr);
    // Closed whether or not the last pass succeeded, so a second finalize is rejected. An abort
    // noticed before the pass returns earlier and leaves the stream open.
    s->live.open = false;
    s->stream_open = 0;
    if (r != TRANSCRIBE_OK) return r;
    fill_update(*s, *m, true, true, update);
    return TRANSCRIBE_OK;
}

// Frees the encoder cache but keeps the decoder cache, which belongs to the session and can serve
// a later stream.
void stream_reset(transcribe_session * session) {
    Session * s = streaming_session(session);
    if (s == nullptr) return;
    StreamState & st = s->live;
    clear_state(st);
    st.delay = -1;
    st.enc_kv.free();
    st.conv0.clear();
    st.conv1.clear();
    st.open = false;
    s->stream_open = 0;
}

transcribe_status stream_process(Session & s, const Model & m, bool final, bool * changed) {
    if (changed != nullptr) *changed = false;
    StreamState & st = s.live;
    const HParams & hp = m.hparams;
    if (m.frontend == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!final && st.samples.empty()) return TRANSCRIBE_OK;
    const int64_t spt = samples_per_token(hp), hop = hp.frontend.mel.hop_length;
    const int64_t pad = int64_t{m.prompt.left_pad} * spt, n_rx = received(st);
    // The prompt length in positions: with 32 padding tokens and a delay of 6, prefill waits for
    // 39 audio tokens.
    const int32_t t = m.prompt.left_pad + st.delay + 1;

    // The mel window: four frames of context before the first new one.
    const int64_t s0 = st.consumed >= 5 ? st.consumed - kContextFrames : 0;
    const int64_t h = s0 * hop;
    // At the end the audio is rounded up to a whole token before the tail is added. With 1280
    // samples per token, 16000 received, 32 padding tokens and a delay of 6, that is 13 + 32 + 6 +
    // 11 = 62 tokens, or 79360 samples.
    const int64_t e = final ? spt * ((n_rx + spt - 1) / spt + m.prompt.left_pad + st.delay + kTailTokens) : pad + n_rx;
    if (h >= e) return TRANSCRIBE_OK;
    std::vector<float> window(static_cast<size_t>(e - h), 0.0f);
    // Copies only the part of the window covered by received audio; the leading and trailing
    // silence is never stored and stays at the zeros set above.
    for (int64_t q = std::max(h, pad + st.released); q < std::min(e, pad + n_rx); ++q)
        window[static_cast<size_t>(q - h)] = st.samples[static_cast<size_t>(q - pad - st.released)];
    // Samples before the window's start are not needed again, because `consumed` never goes back
    // during a stream. The count is negative while the window still starts inside the leading
    // silence, and then nothing is released.
    if (const int64_t drop = std::min<int64_t>(h - pad - st.released, static_cast<int64_t>(st.samples.size()));
        drop > 0) {
        st.samples.erase(st.samples.begin(), st.samples.begin() + static_cast<ptrdiff_t>(drop));
        st.released += drop;
    }
    const int64_t t_mel = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    if (const transcribe_status r =
            m.frontend->compute(window.data(), window.size(), s.features, n_mels, n_frames, s.n_threads, 0);
        r != TRANSCRIBE_OK)
        return r;
    st.mel_us += ggml_time_us() - t_mel;
    if (n_mels != hp.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF;

    int64_t o = s0 + n_frames;
    // Halves the frames for the convolution, then divides by the projector's downsampling: 496
    // frames with a factor of 4 give 248, then 62 tokens.
    if (final) st.total = ((o - 2) / 2 + 1) / hp.proj_downsample;
    else o = std::min(o, (e - hp.frontend.mel.win_length) / hop + 1);
    if (o <= 4) return TRANSCRIBE_OK;
    // Takes only whole audio tokens. With a downsampling of 4 a group is 8 frames, so 40 consumed
    // of 61 gives 16 new frames and leaves 5 for the next pass.
    const int64_t group = 2 * int64_t{hp.proj_downsample}, m_new = group * ((o - st.consumed) / group);
    if (m_new > 0) {
        if (const transcribe_status r = encode_frames(s, m, s0, n_frames, static_cast<int32_t>(m_new)); r != TRANSCRIBE_OK)
            return r;
    }

    const int64_t t_dec = ggml_time_us();
    if (!st.prefilled && st.available >= t) {
        if (const transcribe_status r = prefill(s, m, t); r != TRANSCRIBE_OK) return r;
    }
    if (st.prefilled && !st.finished && st.pos < st.available) {
        if (const transcribe_status r = steps(s, m, final, t); r != TRANSCRIBE_OK) return r;
    }
    st.dec_us += ggml_time_us() - t_dec;
    // Drops the audio tokens already decoded, which the decoder doesn't read again; the row at
    // `pos` stays for the next step.
    if (!debug::enabled() && st.prefilled && st.pos > st.store_base) {
        const int64_t drop = std::min(st.pos, st.store_base + static_cast<int64_t>(st.store.size()) / hp.dec_hidden) -
                             st.store_base;
        st.store.erase(st.store.begin(), st.store.begin() + static_cast<ptrdiff_t>(drop * hp.dec_hidden));
        st.store_base += drop;
    }
    if (final) log_final(s);
    const std::string text = detok_generated(m, st.tokens);
    // Must be compared before publish(), which overwrites full_text.
    const bool differs = text != s.full_text;
    publish(s, text, n_rx * 1000 / rate_of(m));
    if (changed != nullptr) *changed = differs || final;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
