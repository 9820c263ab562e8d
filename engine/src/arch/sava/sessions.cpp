/*
 * Implements the voice-activity and turn sessions on one shared streaming path. The single-session
 * calls check their arguments and go to stream_step, which prepares the stream's state, cuts the
 * input into chunks and runs step on each; turn_step_batch instead puts one frame from each of
 * several sessions into a common graph. State lives in each session's Stream and carries over from
 * call to call until a reset. With debugging on, every chunk is also added to a trace that
 * stream_dump writes out and empties.
 */
#include "arch/sava/sessions.h"

#include "base/dump.h"
#include "base/log.h"
#include "base/model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace transcribe::sava {
namespace {

constexpr const char * kName = "sava";
constexpr int64_t kChunkFrames = 64;  // the attention caches keep 64 slots beyond the window

// Gives null both for a null session and for a model of another family, so callers need one test.
const Model * model_of(const SessionCore * session) {
    return session != nullptr ? dynamic_cast<const Model *>(session->model) : nullptr;
}

// 0, or 1 for a session without a loaded SAVA model.
transcribe_status usable(const SessionCore * session) {
    const Model * m = model_of(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return reject_metadata_only(m, kName);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Has to run right after the step that produced the e frames, because it reads that graph's
// outputs and tapped tensors. The turn logits are H to a frame, so 64 frames with 3 horizons add
// 192 values.
void trace_chunk(Stream & s, const Model & m, int64_t e) {
    const HParams & hp = m.hparams;
    const StepGraph & g = s.graph;
    const int64_t H = hp.n_horizons;
    DumpTrace & t = s.trace;
    t.add("fe.mel", "frontend", hp.mel_width, g.mel.data(), e);
    t.add("fe.log_energy", "frontend", 1, g.energy.data(), e);
    t.add("head.vad.logit", "heads", 1, g.vad.data(), e);
    t.add("head.vad.logit_la", "heads", 1, g.la.data(), e);
    t.add("head.turn.logits", "heads", H, g.turn.data(), e);
    std::vector<float> p(static_cast<size_t>(e * H));
    // The traced speech probability comes from the look-ahead logit, not the plain one. p has room
    // for e * H values, and H is at least 1, so the e values fit.
    for (int64_t j = 0; j < e; ++j) p[static_cast<size_t>(j)] = sigmoid(g.la[static_cast<size_t>(j)]);
    t.add("stream.speech", "stream", 1, p.data(), e);
    std::transform(g.turn.begin(), g.turn.begin() + e * H, p.begin(), sigmoid);
    t.add("stream.turn", "stream", H, p.data(), e);
    std::vector<float> values;
    for (const Tap & tap : g.t.taps) {
        values.resize(static_cast<size_t>(tap.tensor->ne[0] * e));
        ggml_backend_tensor_get(tap.tensor, values.data(), 0, values.size() * sizeof(float));
        t.add(tap.name, tap.stage, tap.tensor->ne[0], values.data(), e);
    }
    t.frames += e;
}

// A turn session's stream, or NULL.
Stream * turn_stream(transcribe_turn_session * session) {
    auto * s = dynamic_cast<TurnSession *>(session);
    return s != nullptr ? &s->stream : nullptr;
}

int vad_frame_samples(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m != nullptr ? m->hparams.frame_samples : 0;
}

int vad_lookahead_frames(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m != nullptr ? m->hparams.lookahead_frames : 0;
}

transcribe_vad_session * vad_new_session() { return new VadSession; }

// The trace is dumped before the reset so that it covers exactly the stream that is ending. There
// is no status to return, so a failed reset is only logged; stream_step calls ensure_state again
// on the next use.
void reset_stream(SessionCore * session, Stream & stream) {
    const Model * m = model_of(session);
    if (m == nullptr || m->metadata_only) return;
    stream_dump(stream);
    if (const transcribe_status s = stream_reset(stream, *m); s != TRANSCRIBE_OK)
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: stream reset failed (status %d); the next step retries it", kName, s);
}

void vad_reset(transcribe_vad_session * session) {
    if (auto * s = dynamic_cast<VadSession *>(session)) reset_stream(s, s->stream);
}

// pcm holds n frames of frame_samples each and out receives one value per frame. Null pointers are
// accepted when n is zero or less. The turn output is passed as null because only speech is asked
// for.
transcribe_status vad_score(transcribe_vad_session * session, const float * pcm, int64_t n, float * out) {
    if (const transcribe_status s = usable(session); s != TRANSCRIBE_OK) return s;
    auto * s = dynamic_cast<VadSession *>(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (n > 0 && (pcm == nullptr || out == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return stream_step(*s, s->stream, *model_of(s), pcm, n, nullptr, out);
}

// The pointer leads into the model and is valid only while the model lives.
const TurnInfo * turn_info(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m != nullptr ? &m->turn_info : nullptr;
}

transcribe_turn_session * turn_new_session() { return new TurnSession; }

void turn_reset(transcribe_turn_session * session) {
    if (Stream * stream = turn_stream(session)) reset_stream(session, *stream);
}

// Either output may be null, and stream_step then passes null on for it.
transcribe_status turn_step(transcribe_turn_session * session, const float * pcm, int64_t n, float * turn_out,
                            float * speech_out) {
    if (const transcribe_status s = usable(session); s != TRANSCRIBE_OK) return s;
    Stream * stream = turn_stream(session);
    if (stream == nullptr || (n > 0 && pcm == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return stream_step(*session, *stream, *model_of(session), pcm, n, turn_out, speech_out);
}

// Steps each session by one frame: pcm[i] is session i's frame, and its results go to turn_out[i]
// and, if wanted, speech_out[i].
transcribe_status turn_step_batch(transcribe_turn_session ** sessions, int count, int n_threads,
                                  const float * const * pcm, float * turn_out, float * speech_out) {
    debug::init();
    if (count <= 0) return TRANSCRIBE_OK;
    if (sessions == nullptr || pcm == nullptr || turn_out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // One graph steps them all: every session must be a turn session of the same loaded model.
    const Model * m = model_of(sessions[0]);
    for (int i = 0; i < count; ++i) {
        if (turn_stream(sessions[i]) == nullptr || pcm[i] == nullptr || model_of(sessions[i]) != m)
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (const transcribe_status s = usable(sessions[0]); s != TRANSCRIBE_OK) return s;
    // Tracing is done in stream_step, so debugging takes the sessions one by one. Each borrows the
    // caller's thread count and gets its own back before the status is looked at, so an error
    // cannot leave it changed.
    if (debug::enabled()) {
        for (int i = 0; i < count; ++i) {
            transcribe_turn_session * s = sessions[i];
            const int32_t own = s->n_threads;
            s->n_threads = n_threads;
            const transcribe_status st = stream_step(*s, *turn_stream(s), *m, pcm[i], 1, turn_out + i,
                                                     speech_out != nullptr ? speech_out + i : nullptr);
            s->n_threads = own;
            if (st != TRANSCRIBE_OK) return st;
        }
        return TRANSCRIBE_OK;
    }
    // All states are prepared and all abort requests read before the first group runs, so a
    // failure here comes before any stream has advanced.
    for (int i = 0; i < count; ++i) {
        if (const transcribe_status s = ensure_state(*turn_stream(sessions[i]), *m); s != TRANSCRIBE_OK) return s;
        if (sessions[i]->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    }
    // Deeper trunks get smaller groups, between 1 and 64 sessions. Ten layers give 384 / 12 = 32,
    // so 70 sessions run as 32, 32 and 6.
    const int group = std::clamp(384 / (static_cast<int>(m->hparams.layer_is_mamba.size()) + 2), 1, 64);
    std::vector<Stream *> streams;
    std::vector<SessionCore *> cores;
    for (int first = 0; first < count; first += group) {
        const int n = std::min(group, count - first);
        streams.clear();
        cores.clear();
        for (int i = first; i < first + n; ++i) {
            streams.push_back(turn_stream(sessions[i]));
            cores.push_back(sessions[i]);
        }
        // The group borrows the batch graph of its first session. The static_cast is sound because
        // turn_stream has already confirmed the type of every session. A later group's failure
        // comes after the earlier groups have been stepped.
        auto & lead = static_cast<TurnSession &>(*sessions[first]);
        const transcribe_status s = step(lead.batch, *m, streams.data(), cores.data(), n, 1, n_threads, pcm + first,
                                         turn_out + first, speech_out != nullptr ? speech_out + first : nullptr);
        if (s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status stream_step(SessionCore & core, Stream & stream, const Model & m, const float * pcm, int64_t n,
                              float * turn_out, float * speech_out) {
    debug::init();
    // Comes before the test of n, so a call with no frames still prepares the stream.
    if (const transcribe_status s = ensure_state(stream, m); s != TRANSCRIBE_OK) return s;
    if (n <= 0) return TRANSCRIBE_OK;
    Stream * streams[1] = {&stream};
    SessionCore * cores[1] = {&core};
    const int64_t frame = m.hparams.frame_samples;
    // With n = 150 the chunks are 64, 64 and 22 frames. The input pointer moves by samples and the
    // outputs by frames, and an abort takes effect between chunks, after earlier ones have been
    // written.
    for (int64_t o = 0; o < n; o += kChunkFrames) {
        if (core.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int e = static_cast<int>(std::min(kChunkFrames, n - o));
        const float * chunk = pcm + o * frame;
        const transcribe_status s = step(stream.graph, m, streams, cores, 1, e, core.n_threads, &chunk,
                                         turn_out != nullptr ? turn_out + o : nullptr,
                                         speech_out != nullptr ? speech_out + o : nullptr);
        if (s != TRANSCRIBE_OK) return s;
        if (debug::enabled()) trace_chunk(stream, m, e);
    }
    return TRANSCRIBE_OK;
}

// Each series becomes one array: 300 values of width 3 are written as {100, 3}, and width 1 as a
// single dimension. The trace is emptied on both paths, so no frames carry over into the next
// stream.
void stream_dump(Stream & stream) {
    if (!debug::enabled() || stream.trace.frames == 0) {
        stream.trace.clear();
        return;
    }
    for (const auto & [name, series] : stream.trace.series) {
        const int64_t frames = static_cast<int64_t>(series.values.size()) / series.width;
        const int64_t shape[2] = {frames, series.width};
        debug::dump_host_f32(name.c_str(), series.values.data(), static_cast<int64_t>(series.values.size()), shape,
                             series.width == 1 ? 1 : 2, series.stage);
    }
    stream.trace.clear();
}

const VadOps k_vad_ops = {
    .frame_samples = vad_frame_samples,
    .new_session = vad_new_session,
    .reset = vad_reset,
    .score = vad_score,
    .lookahead_frames = vad_lookahead_frames,
};

// score_clip is null because turns are scored here only through the streaming steps.
const TurnOps k_turn_ops = {
    .info = turn_info,
    .new_session = turn_new_session,
    .score_clip = nullptr,
    .reset = turn_reset,
    .step = turn_step,
    .step_batch = turn_step_batch,
};

}  // namespace transcribe::sava
