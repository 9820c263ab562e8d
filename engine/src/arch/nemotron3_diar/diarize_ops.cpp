/*
 * Fills the operations table for speaker diarisation, with one path for whole recordings and one
 * for streams. Offline, run computes mel frames block by block, passes them through advance_chunks
 * and collects the rows at the end. Streaming, stream_begin clears the session and picks the
 * parameters, stream_feed adds samples and lets stream_step work on them, and stream_flush makes
 * the final step. Both paths use the session's one utterance state, so an offline run in the
 * middle of a stream discards that stream's progress.
 */
#include "arch/nemotron3_diar/diarize_ops.h"

#include "arch/nemotron3_diar/encoder_step.h"
#include "base/dump.h"

#include <ggml.h>

#include <algorithm>

namespace transcribe::nemotron3_diar {
namespace {

struct Target {
    Nemotron3DiarSession & session;
    const Nemotron3DiarModel & model;
};

// Null when the session is not this family's or has no model of it.
std::optional<Target> target_of(transcribe_diarize_session * session) {
    auto * s = dynamic_cast<Nemotron3DiarSession *>(session);
    const auto * m = s != nullptr ? dynamic_cast<const Nemotron3DiarModel *>(s->model) : nullptr;
    // A null session fails the first cast and ends up here too. A model without its mel front end
    // is refused as well, since run_offline dereferences it.
    if (m == nullptr || !m->mel) return std::nullopt;
    return Target{*s, *m};
}

// Built-in parameters, empty state and mel buffer; the PCM buffer stays.
void reset_utterance(Utterance & utt) { utt = Utterance{}; }

// Samples, their offsets and the returned rows belong to one stream and are cleared together; a
// leftover offset would misplace the next stream's audio.
void stream_clear(Nemotron3DiarSession & s) {
    reset_utterance(s.utt);
    s.pcm.clear();
    s.pcm_start = 0;
    s.total_samples = 0;
    s.returned.clear();
}

// A chunk has to cover at least one frame for the chunk loop to move forward, while either context
// may be zero.
bool usable(const StreamParams & p) {
    return p.chunk_len >= 1 && p.chunk_left_context >= 0 && p.chunk_right_context >= 0;
}

void set_output_geometry(const Nemotron3DiarModel & m, DiarizeProbs & out) {
    out.n_speakers = m.hparams.max_speakers;
    // An output hop of 1280 samples at 16000 Hz gives 80 ms per row.
    out.ms_per_frame = static_cast<double>(m.hparams.output_hop) * 1000.0 / m.hparams.frontend.sample_rate;
}

void dump_probs(const float * values, int64_t rows, int S) {
    if (rows <= 0) return;
    const int64_t shape[2] = {rows, S};
    debug::dump_host_f32("diar.probs", values, rows * S, shape, 2, "diarize");
}

int max_speakers(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Nemotron3DiarModel *>(model);
    return m != nullptr ? m->hparams.max_speakers : 0;
}

// The caller owns the returned session.
transcribe_diarize_session * new_session() { return new Nemotron3DiarSession(); }

// Appends count frames given mel-major to the frame-major buffer.
void append_frames(Utterance & utt, const std::vector<float> & mel_major, int n_mels, int count) {
    // Transposes while appending: with 2 mels and 3 frames, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1
    // a2 b2. mel_major must hold count * n_mels values.
    const size_t at = utt.mel.size();
    utt.mel.resize(at + static_cast<size_t>(count) * n_mels);
    for (int t = 0; t < count; ++t)
        for (int k = 0; k < n_mels; ++k)
            utt.mel[at + static_cast<size_t>(t) * n_mels + k] = mel_major[static_cast<size_t>(k) * count + t];
    utt.mel_frames += count;
}

// The recording's features are computed a chunk's worth at a time, as the
// chunk loop consumes them, so memory does not grow with the recording.
transcribe_status run_offline(Nemotron3DiarSession & s, const Nemotron3DiarModel & m, const float * samples, int n,
                              int32_t preset, DiarizeProbs & out) {
    const Nemotron3DiarHParams & hp = m.hparams;
    // Set before any return, so a recording shorter than one hop succeeds with valid geometry and
    // no new rows.
    set_output_geometry(m, out);
    if (n < hp.frontend.hop_length) return TRANSCRIBE_OK;
    const int64_t t0 = ggml_time_us();
    MelRecording recording;
    if (const transcribe_status st = recording.open(*m.mel, samples, static_cast<size_t>(n), s.n_threads);
        st != TRANSCRIBE_OK)
        return st;
    // Frames beyond the whole hops in the input are dropped: 16000 samples with a hop of 160 use
    // at most 100 frames.
    const int used = std::min(n / hp.frontend.hop_length, recording.n_frames());
    const int n_mels = recording.n_mels();
    int64_t mel_us = ggml_time_us() - t0, encode_us = 0;

    reset_utterance(s.utt);
    // Comes after the reset, which would otherwise put the built-in parameters back.
    s.utt.params = resolve_stream_params(hp, preset);
    if (!usable(s.utt.params)) {
        reset_utterance(s.utt);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (debug::enabled() && used > 0) {
        // Mel-major, as the front end gives it, cut to the frames used.
        recording.frames(0, used, s.offline_mel);
        const int64_t shape[2] = {n_mels, used};
        debug::dump_host_f32("enc.mel.in", s.offline_mel.data(), s.offline_mel.size(), shape, 2, "frontend");
    }
    // One chunk of output frames, counted in mel frames. A chunk length of 6 with subsampling 8
    // gives 48, so 100 frames arrive as 48, 48 and 4.
    const int block = std::max(1, s.utt.params.chunk_len * hp.subsampling_factor);
    for (int first = 0; first < used; first += block) {
        const int count = std::min(block, used - first);
        const int64_t t1 = ggml_time_us();
        recording.frames(first, count, s.offline_mel);
        append_frames(s.utt, s.offline_mel, n_mels, count);
        const int64_t t2 = ggml_time_us();
        mel_us += t2 - t1;
        // Every chunk whose right context is in; the rest once all frames are.
        const bool last = first + count >= used;
        // Until the last block the total is passed as -1, meaning the end is not known yet. The
        // final call gives the real count, which lets the chunks at the end run without their full
        // right context.
        const transcribe_status st = advance_chunks(s, m, s.utt, last ? s.utt.mel_frames : -1);
        encode_us += ggml_time_us() - t2;
        if (st != TRANSCRIBE_OK) return st;
    }
    s.offline_mel = {};
    s.mel_us = mel_us;
    s.encode_us = encode_us;
    // The rows live in the utterance state, so they have to be handed out before the reset below.
    hand_out_rows(s.utt, m, out);
    if (debug::enabled()) dump_probs(out.probabilities.data(), out.n_frames, out.n_speakers);
    // The session keeps nothing of the recording.
    reset_utterance(s.utt);
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_diarize_session * session, const float * samples, int n,
                      const transcribe_diarize_params * params, DiarizeProbs & out) {
    const auto t = target_of(session);
    if (!t || samples == nullptr || n < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Checked before any work, so a pending abort leaves the session's state as it was.
    if (t->session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const int32_t preset = extension_preset(params);
    debug::init();
    return run_offline(t->session, t->model, samples, n, preset, out);
}

transcribe_status stream_begin(transcribe_diarize_session * session, const transcribe_diarize_params * params) {
    const auto t = target_of(session);
    if (!t || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    // The old stream is cleared before the new parameters are judged, so a refused begin still
    // ends it.
    stream_clear(t->session);
    t->session.utt.params = resolve_stream_params(t->model.hparams, extension_preset(params));
    return usable(t->session.utt.params) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

transcribe_status stream_feed(transcribe_diarize_session * session, const float * samples, int n, DiarizeProbs & out) {
    const auto t = target_of(session);
    // Null samples are accepted with n = 0; such a call adds nothing but still takes a step on the
    // audio already buffered.
    if (!t || (n > 0 && samples == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    Nemotron3DiarSession & s = t->session;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (n > 0) {
        s.pcm.insert(s.pcm.end(), samples, samples + n);
        s.total_samples += n;
    }
    return stream_step(s, t->model, false, out);
}

transcribe_status stream_flush(transcribe_diarize_session * session, DiarizeProbs & out) {
    const auto t = target_of(session);
    if (!t) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    Nemotron3DiarSession & s = t->session;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const transcribe_status st = stream_step(s, t->model, true, out);
    if (st == TRANSCRIBE_OK && debug::enabled()) {
        const int S = t->model.hparams.max_speakers;
        // The buffer is flat, so its size over the speaker count gives the rows: 400 values for 4
        // speakers are 100 rows. The lower bound of 1 prevents a division by zero.
        dump_probs(s.returned.data(), static_cast<int64_t>(s.returned.size()) / std::max(S, 1), S);
    }
    return st;
}

void stream_reset(transcribe_diarize_session * session) {
    // Unlike the other stream calls this does not go through target_of, so it also clears a
    // session without a usable model. A null or foreign session is ignored.
    if (auto * s = dynamic_cast<Nemotron3DiarSession *>(session)) stream_clear(*s);
}

}  // namespace

// The entries are matched by position, so their order has to follow the fields of DiarizeOps.
const DiarizeOps k_diarize_ops = {
    max_speakers, new_session, run_validate, run, stream_begin, stream_feed, stream_flush, stream_reset,
};

}  // namespace transcribe::nemotron3_diar
