/*
 * Turns audio into per-frame speaker probabilities, either from a whole recording in run or piece
 * by piece through stream_begin, stream_feed and stream_flush. In both cases mel features go
 * through the chunked core, which leaves rows in the session's scratch, and hand_out moves them to
 * the caller. A stream also keeps its position in the session's push state, where stream_mel and
 * stream_advance drop samples and frames once later calls no longer need them. A feed or a flush
 * is refused unless a successful begin came first, and a flush that succeeds ends the stream.
 */
#include "arch/sortformer/diarize_ops.h"

#include "arch/sortformer/sortformer.h"
#include "base/dump.h"
#include "base/env.h"
#include "blocks/sortformer/encoder.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <optional>

namespace transcribe::sortformer {
namespace {

constexpr int kSchedNodes = 8192;
// 16 MiB, which only has to hold tensor and graph descriptions, because the context is created
// with no_alloc set.
constexpr size_t kOfflineCtxBytes = size_t{16} << 20;

struct Target {
    SortformerSession & session;
    const SortformerModel & model;
};

// Empty when the session is not this family's or its model has no front end.
std::optional<Target> target_of(transcribe_diarize_session * session) {
    // A session of another family, or a null one, casts to null and leaves m null too, so the
    // single test below covers both.
    auto * s = dynamic_cast<SortformerSession *>(session);
    const auto * m = s != nullptr ? dynamic_cast<const SortformerModel *>(s->model) : nullptr;
    if (m == nullptr || !m->mel) return std::nullopt;
    return Target{*s, *m};
}

// Creates the session's scheduler on first use and keeps it for later calls, so each entry point
// can call this without checking first.
transcribe_status ensure_sched(SortformerSession & s, const SortformerModel & m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    // A copy, because ggml takes a pointer to non-const back ends and the model is const here.
    std::vector<ggml_backend_t> backends = m.plan.backends;
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes, false,
                                     true);
    return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

// The first rows of the pending output into out; the rest is dropped.
void hand_out(SortformerSession & s, const SortformerModel & m, int64_t rows, DiarizeProbs & out) {
    const int S = m.hparams.max_speakers;
    std::vector<float> & pending = s.scratch.state.out_probs;
    // The clamp lets callers pass a count that is too large or negative. With 4 speakers and 40
    // pending values there are 10 rows, so a request for 12 gives 10 and one for -3 gives 0.
    rows = std::clamp<int64_t>(rows, 0, static_cast<int64_t>(pending.size()) / S);
    pending.resize(static_cast<size_t>(rows * S));
    out.probabilities.clear();
    // The swap moves the rows without copying. Because out was cleared first, the pending list is
    // left empty for the next chunk.
    std::swap(out.probabilities, pending);
    out.n_frames = static_cast<int32_t>(rows);
    out.n_speakers = S;
    out.ms_per_frame = m.hparams.frame_ms();
}

// The stream's rows handed out so far, for the dump at its flush.
void keep_for_dump(SortformerPushStream & ps, const DiarizeProbs & out) {
    if (debug::enabled()) ps.handed.insert(ps.handed.end(), out.probabilities.begin(), out.probabilities.end());
}

void dump_probs(const float * values, int64_t rows, int S) {
    if (rows <= 0) return;
    const int64_t shape[2] = {rows, S};
    debug::dump_host_f32("diar.probs", values, rows * S, shape, 2, "diarize");
}

// The whole utterance through the network at once, dumped beside the
// streamed run to compare the two; the result does not use it.
transcribe_status dump_offline_pass(SortformerSession & s, const SortformerModel & m, int T) {
    // Frees the previous context before the new one is allocated, so the two never take memory
    // together.
    s.graph_ctx.reset();
    s.graph_ctx.reset(ggml_init(ggml_init_params{kOfflineCtxBytes, nullptr, true}));
    if (!s.graph_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    if (const transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
    return dump_whole_utterance(s.graph_ctx.get(), m.net(), s.sched, s.n_threads, s.features.data(), T);
}

int max_speakers(const transcribe_model * model) {
    const auto * m = dynamic_cast<const SortformerModel *>(model);
    return m != nullptr ? m->hparams.max_speakers : 0;
}

transcribe_diarize_session * new_session() { return new SortformerSession(); }

transcribe_status run(transcribe_diarize_session * session, const float * samples, int n,
                      const transcribe_diarize_params * params, DiarizeProbs & out) {
    auto * raw = dynamic_cast<SortformerSession *>(session);
    if (raw == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Tested before the other arguments, so a cancelled session reports the abort even when its
    // samples are also invalid.
    if (raw->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const auto t = target_of(session);
    if (!t || samples == nullptr || n < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    SortformerSession & s = t->session;
    const SortformerModel & m = t->model;
    debug::init();
    const int32_t preset = extension_preset(params);
    int M = 0, T = 0;
    if (const transcribe_status st = m.mel->compute(samples, static_cast<size_t>(n), s.features, M, T, 0, 0);
        st != TRANSCRIBE_OK)
        return st;
    // Needs both dumps enabled and the variable set. Although its output is unused, a failure in
    // this pass ends the run with its status.
    if (debug::enabled() && env::str("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr)
        if (const transcribe_status st = dump_offline_pass(s, m, T); st != TRANSCRIBE_OK) return st;
    const SortformerStreamParams p = resolve_stream_params(m.hparams, preset);
    if (const transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
    const int64_t t0 = ggml_time_us();
    const transcribe_status st =
        run_diar_streaming_core(s.scratch, m.net(), s.sched, s.n_threads, p, s.features.data(), M, T, &s);
    if (st != TRANSCRIBE_OK) return st;
    s.encode_us = ggml_time_us() - t0;
    const int64_t sub = m.hparams.enc_subsampling_factor;
    // One output row per started group of sub mel frames: with T = 100 and sub = 8 this is 107 / 8
    // = 13. Rows the core made beyond that are dropped by hand_out.
    const int64_t P = std::min<int64_t>((T + sub - 1) / sub, s.scratch.state.out_frames);
    hand_out(s, m, P, out);
    if (debug::enabled()) dump_probs(out.probabilities.data(), out.n_frames, out.n_speakers);
    return TRANSCRIBE_OK;
}

// New mel frames of the samples fed, once the samples under their centred
// windows have arrived (all of them when final).
transcribe_status stream_mel(SortformerSession & s, const SortformerModel & m, bool final) {
    SortformerPushStream & ps = s.push;
    const FrontendParams & fe = m.hparams.frontend;
    const int64_t H = fe.hop_length, N = ps.samples_fed, K = ps.mel_frames, half = fe.n_fft / 2;
    int64_t target = N / H;
    // Frame f is centred on sample f * H and needs samples up to f * H + half. With H = 160, half
    // = 256 and N = 1600, frame 8 reaches 1536 and is ready, but frame 9 reaches 1696 and must
    // wait, so the target is 9. A final call takes all 10.
    if (!final) target = N < half ? 0 : std::min((N - half) / H + 1, N / H);
    if (target > K) {
        // Starts two hops before the first new frame, so that its window finds real samples on the
        // left instead of the edge of the call. For K = 9 and H = 160 the call starts at sample
        // 1120, and new frame 9 is the call's frame 2.
        const int64_t start = std::max<int64_t>(0, (K - 2) * H);
        // Keeps the offset into pcm from going negative. The trimming further down uses the same
        // two-hop formula, so the two must change together.
        if (start < ps.pcm_start) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        int M = 0, frames = 0;
        if (const transcribe_status st = m.mel->compute(ps.pcm.data() + (start - ps.pcm_start),
                                                        static_cast<size_t>(N - start), ps.call, M, frames, 0, 0);
            st != TRANSCRIBE_OK)
            return st;
        const int64_t first = start / H;
        // The call must cover every frame read below, or the copy would run past the end of
        // ps.call.
        if (target - first > frames) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        for (int64_t f = K; f < target; ++f) {
            // Transposes from the front end's mel-major layout to the frame-major one, which lets
            // frames be appended at the back and erased at the front.
            for (int b = 0; b < M; ++b) ps.mel.push_back(ps.call[static_cast<size_t>(b) * frames + (f - first)]);
        }
        ps.mel_frames = target;
    }
    if (!final) {
        // Keeps the two hops that the next call's start reaches back to. If no frame was added,
        // this equals pcm_start and nothing is erased.
        const int64_t keep_from = std::max<int64_t>(0, (ps.mel_frames - 2) * H);
        if (keep_from > ps.pcm_start) {
            ps.pcm.erase(ps.pcm.begin(), ps.pcm.begin() + static_cast<ptrdiff_t>(keep_from - ps.pcm_start));
            ps.pcm_start = keep_from;
        }
    } else if (N % H != 0) {
        // A last partial hop gets one zero frame, which brings the count to the rounded-up U that
        // stream_flush checks. With N = 1000 and H = 160, 6 frames are computed and this makes 7.
        ps.mel.resize(ps.mel.size() + static_cast<size_t>(fe.num_mels), 0.0f);
        ++ps.mel_frames;
    }
    return TRANSCRIBE_OK;
}

// Runs the core over the mel frames at hand, then drops those that no later chunk reads. The total
// is -1 while the stream is open and the full frame count at the flush.
transcribe_status stream_advance(SortformerSession & s, const SortformerModel & m, int64_t total) {
    SortformerPushStream & ps = s.push;
    if (const transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
    const DiarMelView view{ps.mel.data(), m.hparams.frontend.num_mels, ps.mel_first, ps.mel_frames, true};
    if (const transcribe_status st =
            diar_stream_advance(s.scratch, m.net(), s.sched, s.n_threads, ps.params, view, total, &s);
        st != TRANSCRIBE_OK)
        return st;
    // Keep the next chunk's left context.
    int64_t e = s.scratch.next_frame;
    if (ps.params.first_chunk_frames <= 0) {
        // The left context is counted in encoder frames, hence the factor: at next frame 200 with
        // factor 8 and context 1, frames from 192 on are kept. The min stops e from going below 0.
        e -= std::min<int64_t>(int64_t{m.hparams.enc_subsampling_factor} * ps.params.chunk_left_context, e);
    } else {
        // This setting is subtracted without the factor, as it already counts mel frames.
        e = std::max<int64_t>(e - ps.params.pre_encode_cache_frames, 0);
    }
    // Never erase past the frames computed so far, even if the core's next frame lies beyond them.
    const int64_t keep = std::min(e, ps.mel_frames);
    if (ps.mel_first < keep) {
        ps.mel.erase(ps.mel.begin(),
                     ps.mel.begin() + static_cast<ptrdiff_t>((keep - ps.mel_first) * m.hparams.frontend.num_mels));
        ps.mel_first = keep;
    }
    return TRANSCRIBE_OK;
}

transcribe_status stream_begin(transcribe_diarize_session * session, const transcribe_diarize_params * params) {
    const auto t = target_of(session);
    if (!t) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    SortformerSession & s = t->session;
    debug::init();
    // Must come before the parameters are set, because clear replaces the whole push state.
    s.push.clear();
    s.push.params = resolve_stream_params(t->model.hparams, extension_preset(params));
    if (!stream_params_usable(s.push.params)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    s.scratch.reset(t->model.hparams.enc_d_model);
    // Set last, so a begin refused for its parameters leaves feeds and flushes refused too.
    s.push.begun = true;
    return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_diarize_session * session, const float * samples, int n, DiarizeProbs & out) {
    const auto t = target_of(session);
    // A null pointer is accepted with n = 0; such a feed adds nothing but still runs the steps
    // below.
    if (!t || (n > 0 && samples == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    SortformerSession & s = t->session;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    // The parameters and the silence mean are sized by the begin.
    if (!s.push.begun) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (n > 0) {
        // The samples stay in the stream even if a later step fails, so feeding the same piece
        // again would add it twice.
        s.push.pcm.insert(s.push.pcm.end(), samples, samples + n);
        s.push.samples_fed += n;
    }
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = stream_mel(s, t->model, false); st != TRANSCRIBE_OK) return st;
    const int64_t t1 = ggml_time_us();
    s.mel_us = t1 - t0;
    if (const transcribe_status st = stream_advance(s, t->model, -1); st != TRANSCRIBE_OK) return st;
    s.encode_us = ggml_time_us() - t1;
    const int S = t->model.hparams.max_speakers;
    hand_out(s, t->model, static_cast<int64_t>(s.scratch.state.out_probs.size()) / S, out);
    keep_for_dump(s.push, out);
    return TRANSCRIBE_OK;
}

transcribe_status stream_flush(transcribe_diarize_session * session, DiarizeProbs & out) {
    const auto t = target_of(session);
    if (!t) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    SortformerSession & s = t->session;
    const SortformerModel & m = t->model;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (!s.push.begun) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t H = m.hparams.frontend.hop_length, sub = m.hparams.enc_subsampling_factor;
    const int64_t U = (s.push.samples_fed + H - 1) / H;
    int64_t W = 0;
    // With fewer than two mel frames the network is not run and W stays 0.
    if (U >= 2) {
        const int64_t t0 = ggml_time_us();
        if (const transcribe_status st = stream_mel(s, m, true); st != TRANSCRIBE_OK) return st;
        const int64_t t1 = ggml_time_us();
        s.mel_us = t1 - t0;
        if (s.push.mel_frames != U) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (const transcribe_status st = stream_advance(s, m, U); st != TRANSCRIBE_OK) return st;
        s.encode_us = ggml_time_us() - t1;
        W = (U + sub - 1) / sub;
    }
    // Frames past the W-th of the whole stream cover only padding.
    const int S = m.hparams.max_speakers;
    const int64_t B = s.scratch.state.out_frames;
    const int64_t pending = static_cast<int64_t>(s.scratch.state.out_probs.size()) / S;
    // B counts the rows of the whole stream, pending only those not yet handed out. With pending
    // 5, B = 30 and W = 28, the last two rows are padding and 3 are returned. A negative result
    // becomes 0 in hand_out.
    hand_out(s, m, pending + std::min(W, B) - B, out);
    keep_for_dump(s.push, out);
    if (debug::enabled())
        dump_probs(s.push.handed.data(), static_cast<int64_t>(s.push.handed.size()) / S, S);
    // Reached only on success. The buffers stay filled until the next begin or reset clears them.
    s.push.begun = false;
    return TRANSCRIBE_OK;
}

void stream_reset(transcribe_diarize_session * session) {
    auto * s = dynamic_cast<SortformerSession *>(session);
    if (s == nullptr) return;
    s->push.clear();
    // Size 0 leaves the scratch unusable for a stream until a begin sizes it for the model again.
    s->scratch.reset(0);
}

}  // namespace

// Assigning a fresh object resets every field, including ones added later, and releases the old
// buffers.
void SortformerPushStream::clear() { *this = SortformerPushStream{}; }

// Filled by position, so the entries must keep the order of the fields in DiarizeOps.
const DiarizeOps k_diarize_ops = {
    max_speakers, new_session, run_validate, run, stream_begin, stream_feed, stream_flush, stream_reset,
};

}  // namespace transcribe::sortformer
