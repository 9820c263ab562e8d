/*
 * Transcribes a clip once per speaker and merges the results. The diarizer first gives a
 * probability per frame and speaker; the speakers who rise above the activity threshold are then
 * decoded one after another, steered by their own column and by the others' activity. By default
 * the passes go chunk by chunk through the streaming emitter; an environment variable selects
 * whole-clip passes instead. They share one session, so its caches, decoder state and result are
 * swapped or moved out between speakers. The collected decodes are finally ordered by start time
 * and re-indexed into the session's result.
 */
#include "arch/parakeet/multitalker.h"

#include "arch/parakeet/chunk_emitter.h"
#include "arch/parakeet/encode.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run.h"
#include "base/diarize.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/clip_length.h"
#include "blocks/sortformer/stream_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace transcribe::parakeet {
namespace {

// Compared strictly throughout: a probability of exactly 0.5 counts as silence.
constexpr float kActive = 0.5f;
constexpr int32_t kDiarizerStore = 188;  // FIFO, speaker cache and update period of the diarizer's pass

// The background mask of the reference implementation, built per chunk from
// the first present speakers' columns; off unless the variable is set.
bool reference_background() {
    // Read once per process, on the first call; changing the variable later has no effect.
    static std::once_flag once;
    static bool on = false;
    std::call_once(once, [] { on = env::str("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr; });
    return on;
}

// One present speaker's stream through the chunk emitter.
struct SpeakerStream {
    int32_t speaker = 0;
    // Caches, decoder state and raw tokens stay here between chunks and are exchanged with the
    // session's by swap_in while a chunk of this speaker is being emitted.
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> raw;
    // Skipped chunks never reach the decoder, so its own frame count lags behind the clip. With
    // chunks of 4 frames and a speaker first active in chunk 2, decoded frame 0 maps to global
    // frame 8.
    std::vector<int32_t> frame_map;  // global encoder frame of each decoded frame
    // One value per diarizer frame of the whole clip, indexed by the global frame number and not
    // by the decoded one.
    std::vector<float> activity, background;
    // Caches are set up on the first chunk the speaker is active in, not up front, so
    // streaming_passes has to know whether that has happened.
    bool started = false;
};

// The diarizer's frames x speakers, as Sortformer streaming gives them.
struct Diarization {
    std::vector<float> probs;
    int frames = 0, speakers = 0;
    double frame_ms = 0.0;

    // Row-major by frame and without a bounds check; callers keep t below frames and s below
    // speakers.
    float at(int t, int s) const { return probs[static_cast<size_t>(t) * speakers + static_cast<size_t>(s)]; }
    // Highest probability over the half-open range [from, to), clamped to the frames that exist.
    // An empty range gives 0, which reads as not active.
    float peak(int s, int from, int to) const {
        float best = 0.0f;
        for (int t = std::max(from, 0); t < std::min(to, frames); ++t) best = std::max(best, at(t, s));
        return best;
    }
    std::vector<float> column(int s) const {
        std::vector<float> out(static_cast<size_t>(frames));
        for (int t = 0; t < frames; ++t) out[static_cast<size_t>(t)] = at(t, s);
        return out;
    }
    // 1 where a present speaker other than `s` is active.
    std::vector<float> others(int s, const std::vector<int32_t> & present) const {
        std::vector<float> out(static_cast<size_t>(frames), 0.0f);
        for (int t = 0; t < frames; ++t)
            for (int32_t o : present)
                if (o != s && at(t, o) > kActive) out[static_cast<size_t>(t)] = 1.0f;
        return out;
    }
};

// Runs the embedded diarizer over the clip with the chunk layout of the transcribing encoder, so
// that diarizer frame k * c + i and encoder frame k * c + i cover the same audio. The masks and
// the time maps of both kinds of pass rest on that alignment.
transcribe_status diarize(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n, Diarization & out) {
    const sortformer::SortformerEmbedded & d = *m.diarizer;
    std::vector<float> mel;
    int bins = 0, frames = 0;
    if (const transcribe_status st = m.diarizer_mel->compute(samples, static_cast<size_t>(n), mel, bins, frames, 0, 0);
        st != TRANSCRIBE_OK)
        return st;
    // The diarizer pass below computes on s.sched, so the scheduler has to exist first.
    if (const transcribe_status st = ensure_scheduler(s, m, "parakeet multitalker"); st != TRANSCRIBE_OK) return st;
    const ParakeetHParams & hp = m.hparams;
    sortformer::SortformerStreamParams p = sortformer::resolve_stream_params(d.hparams, 0);
    const int32_t right = hp.att_context_right;
    // These values mirror the chunk arithmetic of streaming_passes: right + 1 frames per chunk,
    // and a first chunk of sampling_frames_first + subsampling * right mel frames. Changing one
    // side alone would shift the speaker masks against the audio.
    p.chunk_len = right + 1;
    p.chunk_left_context = p.chunk_right_context = 0;
    p.fifo_len = p.spkcache_len = p.spkcache_update_period = kDiarizerStore;
    p.first_chunk_frames = hp.sampling_frames_first + hp.subsampling_factor * right;
    p.pre_encode_cache_frames = hp.pre_encode_cache_size;
    p.drop_pre_encoded = hp.drop_extra_pre_encoded;
    debug::push_name_prefix("mt.diar");
    const sortformer::DiarNet net{d.hparams, d.encoder, d.head, m.backend_name.c_str()};
    const transcribe_status st =
        sortformer::run_diar_streaming_core(s.diarizer_scratch, net, s.sched, s.n_threads, p, mel.data(), bins, frames, &s);
    // Popped before the status is looked at, so a failed pass doesn't leave its prefix on later
    // dumps.
    debug::pop_name_prefix();
    if (st != TRANSCRIBE_OK) return st;
    const int64_t sub = d.hparams.enc_subsampling_factor > 0 ? d.hparams.enc_subsampling_factor : 8;
    const sortformer::SortformerStreamState & state = s.diarizer_scratch.state;
    out.speakers = d.hparams.max_speakers;
    // The mel frames divided by the subsampling, rounded up, and never more than the diarizer
    // produced: 1001 mel frames at a factor of 8 give (1001 + 7) / 8 = 126. Output rows beyond
    // that are dropped.
    out.frames = static_cast<int>(std::min<int64_t>((frames + sub - 1) / sub, state.out_frames));
    out.probs.assign(state.out_probs.begin(), state.out_probs.begin() + static_cast<ptrdiff_t>(out.frames) * out.speakers);
    out.frame_ms = d.hparams.frame_ms();
    if (debug::enabled()) {
        const int64_t shape[2] = {out.frames, out.speakers};
        debug::dump_host_f32("mt.diar.probs", out.probs.data(), static_cast<int64_t>(out.probs.size()), shape, 2,
                             "diarize");
    }
    return TRANSCRIBE_OK;
}

// Log-mel masking of one speaker's window: frames where the speaker is not
// active become 0, exact zeros the silent value.
void mask_window(std::vector<float> & window, int bins, int frames, int64_t first_frame, int lead, int32_t sub,
                 const std::vector<float> & activity) {
    for (int x = 0; x < frames; ++x) {
        bool active = false;
        // The first `lead` frames are context repeated from before the chunk and count as
        // inactive. After them every `sub` mel frames share one diarizer frame: with lead 9, sub 8
        // and first_frame 4, mel frame 17 falls to diarizer frame 4 + 8 / 8 = 5. Past the end of
        // the activity nothing is active.
        if (x >= lead) {
            const int64_t t = first_frame + (x - lead) / std::max(sub, 1);
            active = t < static_cast<int64_t>(activity.size()) && activity[static_cast<size_t>(t)] > kActive;
        }
        for (int b = 0; b < bins; ++b) {
            float & v = window[static_cast<size_t>(b) * frames + static_cast<size_t>(x)];
            // The zero test looks at the value before masking, so a zero from the window's padding
            // becomes the silent value even where the speaker is active.
            v = v == 0.0f ? kSilentLogMel : (active ? v : 0.0f);
        }
    }
}

// A plain exchange and so its own inverse: the first call lends the speaker's state to the
// session, the second takes it back and restores what the session held. Calls must come in pairs,
// also when the chunk between them fails.
void swap_in(ParakeetSession & s, SpeakerStream & st) {
    std::swap(s.caches, st.caches);
    std::swap(s.decoder_state, st.decoder);
    std::swap(s.raw_tokens, st.raw);
}

SpeakerDecode take_result(ParakeetSession & s, int32_t speaker) {
    SpeakerDecode d;
    d.speaker = speaker;
    d.tokens = std::move(s.tokens);
    d.words = std::move(s.words);
    d.segments = std::move(s.segments);
    d.text = std::move(s.full_text);
    d.raw_text = std::move(s.raw_text);
    // The vectors and strings were moved from and hold unspecified contents; clearing leaves a
    // defined, empty result for the next speaker.
    s.clear_result();
    return d;
}

// Speaker passes ignore the timestamp kind the caller asked for. The merge needs their times and
// indices to order and renumber the pieces, and only then cuts the result down to the caller's
// kind.
transcribe_run_params automatic(const transcribe_run_params & params) {
    transcribe_run_params p = params;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    return p;
}

// Feeds the clip through the chunk emitter in one loop over chunks with an inner loop over
// speakers, each speaker with its own caches and decoder. Token frames are mapped back to clip
// time afterwards, and one decode is appended to `out` for each speaker with tokens. The mel is
// computed once and shared.
transcribe_status streaming_passes(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                                   const transcribe_run_params & params, const Diarization & dz,
                                   const std::vector<int32_t> & present, bool kernels,
                                   std::vector<SpeakerDecode> & out) {
    const ParakeetHParams & hp = m.hparams;
    const int64_t t_mel = ggml_time_us();
    std::vector<float> mel;
    int bins = 0, total = 0;
    if (const transcribe_status st = m.mel->compute(samples, static_cast<size_t>(n), mel, bins, total, 0, 0);
        st != TRANSCRIBE_OK)
        return st;
    s.mel_us += ggml_time_us() - t_mel;

    std::vector<SpeakerStream> streams(present.size());
    for (size_t i = 0; i < present.size(); ++i) {
        streams[i].speaker = present[i];
        streams[i].activity = dz.column(present[i]);
        streams[i].background = dz.others(present[i], present);
    }
    const int32_t right = std::max(hp.att_context_right, 0), sub = hp.subsampling_factor;
    const int32_t first = hp.sampling_frames_first, pre = hp.pre_encode_cache_size, drop = hp.drop_extra_pre_encoded;
    const int32_t c = right + 1;
    // The emitter's own encode and decode times are replaced by the loop's.
    const int64_t t_enc = ggml_time_us();
    const int64_t encode_before = s.encode_us, decode_before = s.decode_us;
    std::vector<float> window, spk, bg;
    for (int64_t k = 0;; ++k) {
        // Chunk 0 has its own length and the later ones sub * c mel frames each, joined without
        // gaps. With first 1, sub 8 and right 3 (c = 4), chunk 0 covers mel frames 0 to 25, chunk
        // 1 25 to 57 and chunk 2 57 to 89. `from` reaches `pre` frames further back to give the
        // subsampling its left context.
        const int64_t start = k == 0 ? 0 : first + int64_t{sub} * right + (k - 1) * sub * c;
        const int64_t from = k == 0 ? 0 : start - pre;
        const int64_t end = std::min<int64_t>(k == 0 ? first + int64_t{sub} * right : start + int64_t{sub} * c, total);
        // `start` grows with k while `end` stops at the mel length, so this is what ends the loop.
        if (end <= from || end <= start) break;
        // The span is this chunk and the one before it, so a speaker who has just stopped is still
        // given one more chunk. kept_frames applies the same rule to the offline pass.
        const int span_from = static_cast<int>(std::max<int64_t>((k - 1) * c, 0));
        const int span_to = static_cast<int>(std::min<int64_t>((k + 1) * c, dz.frames));
        if (span_from >= span_to) continue;
        // Diarizer frames that really exist in this chunk: with 10 frames and c = 4, chunk 2 has
        // 2. It can be 0 while the span still reaches the previous chunk; the emitter then gets no
        // masks.
        const int32_t count = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(dz.frames - k * c, c), 0));
        const int frames = static_cast<int>(end - from);
        for (SpeakerStream & st : streams) {
            // An inactive speaker is skipped altogether: no encoding, and its caches and decoder
            // stay as they were after its last chunk.
            if (dz.peak(st.speaker, span_from, span_to) <= kActive) continue;
            // Zero-filled first because `from` may lie before the clip when the context is longer
            // than the audio so far; those columns are left at 0.
            window.assign(static_cast<size_t>(bins) * frames, 0.0f);
            for (int b = 0; b < bins; ++b)
                for (int x = 0; x < frames; ++x)
                    if (from + x >= 0)
                        window[static_cast<size_t>(b) * frames + x] =
                            mel[static_cast<size_t>(b) * total + static_cast<size_t>(from + x)];
            const float * speaker_mask = nullptr, * background_mask = nullptr;
            if (!kernels) {
                // Masked mode conditions through the features alone and leaves both mask pointers
                // null.
                mask_window(window, bins, frames, k * c, k == 0 ? 0 : pre, sub, st.activity);
            } else if (count > 0) {
                const size_t at = static_cast<size_t>(k * c);
                spk.assign(st.activity.begin() + static_cast<ptrdiff_t>(at),
                           st.activity.begin() + static_cast<ptrdiff_t>(at + count));
                bg.assign(st.background.begin() + static_cast<ptrdiff_t>(at),
                          st.background.begin() + static_cast<ptrdiff_t>(at + count));
                if (reference_background()) {
                    int32_t listed = 0;
                    // `listed` counts the speakers active in the span, and the loop below then
                    // reads the first `listed` columns, whichever speakers those are. With
                    // speakers 1 and 2 active it is 2, so columns 0 and 1 are read. It can't pass
                    // the number of speakers, since `present` holds distinct columns.
                    for (int32_t o : present) listed += dz.peak(o, span_from, span_to) > kActive ? 1 : 0;
                    for (int32_t t = 0; t < count; ++t) {
                        bool other = false;
                        for (int32_t i = 0; i < listed; ++i)
                            if (i != st.speaker && dz.at(static_cast<int>(at) + t, i) > kActive) other = true;
                        bg[static_cast<size_t>(t)] = other ? 1.0f : 0.0f;
                    }
                }
                speaker_mask = spk.data();
                background_mask = bg.data();
            }
            // From here to the second swap the session holds this speaker's state, so no return
            // may come in between; errors are kept in `status` instead.
            swap_in(s, st);
            transcribe_status status = TRANSCRIBE_OK;
            if (!st.started) {
                status = init_streaming_caches(s, m);
                if (status == TRANSCRIBE_OK) {
                    // The reset works on the state just swapped in, so it touches this speaker
                    // only.
                    reset_streaming_decoder_state(s, m);
                    s.caches.left = hp.att_context_left;
                    s.caches.right = right;
                    s.caches.fill = 0;
                    s.caches.chunk_index = 0;
                }
            }
            // Taken after a possible reset, so the difference below counts just the frames this
            // chunk added.
            const int64_t decoded = s.decoder_state.frames_decoded;
            // Later chunks start with mel context that was already encoded, hence the `drop`
            // encoder frames to discard; chunk 0 has no such context. end - start is the number of
            // new mel frames without it.
            if (status == TRANSCRIBE_OK)
                status = emit_streaming_chunk(s, m, window.data(), frames, k == 0 ? 0 : drop,
                                              static_cast<int32_t>(end - start), speaker_mask, background_mask, count);
            if (status == TRANSCRIBE_OK)
                for (int64_t i = 0; i < s.decoder_state.frames_decoded - decoded; ++i)
                    st.frame_map.push_back(static_cast<int32_t>(k * c + i));
            swap_in(s, st);
            st.started = true;
            if (status != TRANSCRIBE_OK) return status;
        }
    }
    // The whole loop is booked as encoding, decoder steps included. Decode time goes back to its
    // earlier value and gains only the result building below.
    s.encode_us = encode_before + (ggml_time_us() - t_enc);
    s.decode_us = decode_before;

    const int64_t t_dec = ggml_time_us();
    const transcribe_run_params run = automatic(params);
    for (SpeakerStream & st : streams) {
        // A speaker whose chunks gave no tokens adds no decode.
        if (st.raw.empty()) continue;
        // Token frames still count in the speaker's own decoded frames; they are turned into clip
        // frames before the result is built, because that is where times come from. The clamp
        // holds a token beyond the last mapped frame to that frame.
        for (TdtToken & t : st.raw)
            t.frame = st.frame_map[static_cast<size_t>(
                std::clamp<int64_t>(t.frame, 0, static_cast<int64_t>(st.frame_map.size()) - 1))];
        s.clear_result();
        s.raw_tokens = std::move(st.raw);
        const int64_t end_ms = clip_ms(n, hp.frontend.sample_rate);
        if (const transcribe_status status = build_result_from_raw_tokens(s, m, run, end_ms); status != TRANSCRIBE_OK)
            return status;
        out.push_back(take_result(s, st.speaker));
    }
    s.decode_us += ggml_time_us() - t_dec;
    return TRANSCRIBE_OK;
}

// Transcribes the whole clip once per speaker with the one-shot pass. With speaker kernels only
// the kept encoder frames are decoded, so the resulting times count in a shortened clip and are
// mapped back here; in masked mode nothing is removed and the times stand.
transcribe_status offline_passes(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                                 const transcribe_run_params & params, const Diarization & dz,
                                 const std::vector<int32_t> & present, bool kernels, std::vector<SpeakerDecode> & out,
                                 int64_t & mel_us, int64_t & encode_us, int64_t & decode_us) {
    const int32_t c = std::max(m.hparams.att_context_right, 0) + 1;
    // Whole milliseconds, used as a divisor below; run_multitalker rejects frames shorter than 1
    // ms beforehand.
    const int64_t step = static_cast<int64_t>(dz.frame_ms);
    const transcribe_run_params run = automatic(params);
    for (int32_t speaker : present) {
        MultitalkerPass pass;
        pass.speaker_kernels = kernels;
        pass.activity = dz.column(speaker);
        pass.background = dz.others(speaker, present);
        if (kernels) {
            pass.kept = kept_frames(pass.activity, dz.frames, c, kActive);
            // The time map indexes up to size - 1 and so needs at least one kept frame.
            if (pass.kept.empty()) continue;
        }
        s.clear_result();
        const std::string prefix = "mt.spk" + std::to_string(speaker);
        debug::push_name_prefix(prefix.c_str());
        const transcribe_status st = run_one_shot_inner(s, m, samples, n, run, &pass);
        debug::pop_name_prefix();
        if (st != TRANSCRIBE_OK) return st;
        SpeakerDecode d = take_result(s, speaker);
        if (kernels) {
            const int64_t last = static_cast<int64_t>(pass.kept.size()) - 1;
            // A start goes to the start of its kept frame, and an end to the end of the frame
            // holding its last millisecond. With 80 ms frames and kept = {8, 9, 10, 11}, a start
            // of 160 is index 2, frame 10, so 800 ms; an end of 240 is (240 - 1) / 80 = 2, also
            // frame 10, so 11 * 80 = 880 ms.
            const auto start = [&](int64_t t0) { return pass.kept[static_cast<size_t>(std::min(std::max<int64_t>(t0, 0) / step, last))] * step; };
            const auto stop = [&](int64_t t1) {
                return (pass.kept[static_cast<size_t>(std::min((std::max<int64_t>(t1, 1) - 1) / step, last))] + 1) * step;
            };
            for (auto & t : d.tokens) t.t0_ms = start(t.t0_ms), t.t1_ms = stop(t.t1_ms);
            for (auto & w : d.words) w.t0_ms = start(w.t0_ms), w.t1_ms = stop(w.t1_ms);
            for (auto & g : d.segments) g.t0_ms = start(g.t0_ms), g.t1_ms = stop(g.t1_ms);
            // A kept diarizer frame ends past the samples at the clip's end.
            const int64_t end = clip_ms(n, m.hparams.frontend.sample_rate);
            keep_within(d.tokens, end);
            keep_within(d.words, end);
            keep_within(d.segments, end);
        }
        out.push_back(std::move(d));
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Chunk k is kept when the peak over chunks k - 1 and k is above the threshold. With 10 frames,
// chunks of 4 and only frame 5 active, chunk 0 is dropped and chunks 1 and 2 are kept: 4 to 9,
// plus 10 as the extra frame after the last chunk. `chunk` must be positive and `activity` must
// hold at least `frames` values.
std::vector<int32_t> kept_frames(const std::vector<float> & activity, int frames, int chunk, float threshold) {
    std::vector<int32_t> kept;
    const int chunks = (frames + chunk - 1) / chunk;
    for (int k = 0; k < chunks; ++k) {
        float peak = 0.0f;
        for (int t = std::max((k - 1) * chunk, 0); t < std::min((k + 1) * chunk, frames); ++t)
            peak = std::max(peak, activity[static_cast<size_t>(t)]);
        if (peak <= threshold) continue;
        const int end = std::min((k + 1) * chunk, frames);
        for (int t = k * chunk; t < end; ++t) kept.push_back(t);
        if (k == chunks - 1) kept.push_back(end);
    }
    return kept;
}

// Rebuilds the session's result from the speakers' decodes. The segments are sorted through
// references and copied over one by one with their tokens and words, whose indices are shifted
// from the decode's vectors to the merged ones. Detail finer than the requested timestamp kind is
// removed at the very end.
void merge_speaker_decodes(ParakeetSession & s, const ParakeetModel & m, std::vector<SpeakerDecode> & decodes,
                           const transcribe_run_params & params, const std::vector<float> & probs, int frames,
                           int speakers, double frame_ms, int64_t end_ms) {
    s.clear_result();
    struct SegRef {
        SpeakerDecode * decode;
        size_t segment;
    };
    // Holds pointers into `decodes`, which must not grow or shrink until the merge is done.
    std::vector<SegRef> refs;
    for (SpeakerDecode & d : decodes)
        for (size_t i = 0; i < d.segments.size(); ++i) refs.push_back({&d, i});
    // Stable, so segments that start together keep the order of `decodes`, and segments of one
    // speaker with equal starts keep theirs.
    std::stable_sort(refs.begin(), refs.end(), [](const SegRef & a, const SegRef & b) {
        return a.decode->segments[a.segment].t0_ms < b.decode->segments[b.segment].t0_ms;
    });
    const auto join = [](std::string & to, const std::string & piece) {
        if (!to.empty() && !piece.empty()) to += ' ';
        to += piece;
    };
    for (const SegRef & r : refs) {
        const transcribe_session::SegmentEntry & seg = r.decode->segments[r.segment];
        // Sizes before this segment is appended, and so the merged index of its first word, token
        // and segment.
        const int32_t W = static_cast<int32_t>(s.words.size()), K = static_cast<int32_t>(s.tokens.size());
        const int32_t G = static_cast<int32_t>(s.segments.size());
        for (int32_t i = 0; i < seg.n_tokens; ++i) {
            transcribe_session::TokenEntry t = r.decode->tokens[static_cast<size_t>(seg.first_token + i)];
            t.seg_index = G;
            // Moves an index from the decode's words to the merged ones: with first_word 5 and 12
            // words merged so far, word 6 becomes 6 + 12 - 5 = 13. A negative index marks a token
            // without a word and is left alone.
            if (t.word_index >= 0) t.word_index += W - seg.first_word;
            s.tokens.push_back(std::move(t));
        }
        for (int32_t i = 0; i < seg.n_words; ++i) {
            transcribe_session::WordEntry w = r.decode->words[static_cast<size_t>(seg.first_word + i)];
            w.seg_index = G;
            w.first_token += K - seg.first_token;
            s.words.push_back(std::move(w));
        }
        transcribe_session::SegmentEntry out = seg;
        out.first_word = W;
        out.first_token = K;
        // Speaker ids in the result count from 1, the diarizer's slots from 0.
        out.speaker_id = r.decode->speaker + 1;
        s.segments.push_back(std::move(out));
        join(s.full_text, seg.text);
        // The raw text belongs to the whole decode, so it is added once, where the speaker's first
        // segment lands.
        if (r.segment == 0) join(s.raw_text, r.decode->raw_text);
    }
    probs_to_segments(probs.data(), frames, speakers, frame_ms, s.speaker_segments);
    keep_within(s.speaker_segments, end_ms);  // the diarizer's last frame reaches past the samples
    // Resolved from the caller's params, unlike in the passes. Whatever is cleared below also has
    // its index ranges set to 0, so no segment or word points into an emptied vector. Speaker
    // segments survive every kind.
    const int32_t kind = resolve_timestamps(m, &params);
    if (kind == TRANSCRIBE_TIMESTAMPS_NONE) {
        s.tokens.clear();
        s.words.clear();
        for (auto & g : s.segments) g.t0_ms = g.t1_ms = 0, g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
    } else if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        for (auto & g : s.segments) g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
    } else if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (auto & w : s.words) w.first_token = w.n_tokens = 0;
        for (auto & g : s.segments) g.first_token = g.n_tokens = 0;
    }
    s.timestamp_kind = kind;
    s.has_result = true;
}

transcribe_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                                  const transcribe_run_params & params) {
    if (!m.diarizer || !m.diarizer_mel || !m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const char * mode = env::str("TRANSCRIBE_MULTITALKER_MODE");
    // Speaker kernels are the default; only the exact value "masked" switches to masked features.
    const bool kernels = mode == nullptr || std::strcmp(mode, "masked") != 0;
    const int64_t t0 = ggml_time_us();
    Diarization dz;
    if (const transcribe_status st = diarize(s, m, samples, n, dz); st != TRANSCRIBE_OK) return st;
    const int64_t diarize_us = ggml_time_us() - t0;
    // The offline time map steps in whole milliseconds of diarizer frames.
    if (dz.frame_ms < 1.0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet multitalker: diarizer frame of %.3f ms is below 1 ms",
                         dz.frame_ms);
    // In ascending slot order, which also decides the order of segments that start at the same
    // time.
    std::vector<int32_t> present;
    for (int sp = 0; sp < dz.speakers; ++sp)
        if (dz.peak(sp, 0, dz.frames) > kActive) present.push_back(sp);
    s.clear_result();
    // Nobody above the threshold is a success with an empty result, not an error; the diarizer's
    // time is still reported.
    if (present.empty()) {
        s.mel_us = 0;
        s.encode_us = diarize_us;
        s.decode_us = 0;
        s.timestamp_kind = 0;
        s.has_result = true;
        return TRANSCRIBE_OK;
    }
    // The chunk emitter takes no run parameters, so the language is put on the session before any
    // pass starts.
    s.has_stream_language = params.language != nullptr;
    s.stream_language_text = s.has_stream_language ? params.language : "";
    std::vector<SpeakerDecode> decodes;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    transcribe_status st = TRANSCRIBE_OK;
    if (env::str("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr) {
        st = offline_passes(s, m, samples, n, params, dz, present, kernels, decodes, mel_us, encode_us, decode_us);
    } else {
        // The streaming passes add to these counters, so they must start from 0; the offline
        // passes return their sums through the arguments.
        s.mel_us = s.encode_us = s.decode_us = 0;
        st = streaming_passes(s, m, samples, n, params, dz, present, kernels, decodes);
        mel_us = s.mel_us;
        encode_us = s.encode_us;
        decode_us = s.decode_us;
    }
    if (st != TRANSCRIBE_OK) return st;
    merge_speaker_decodes(s, m, decodes, params, dz.probs, dz.frames, dz.speakers, dz.frame_ms,
                          clip_ms(n, m.hparams.frontend.sample_rate));
    // Totals over all speakers. The diarizer has no counter of its own and is booked as encoding.
    s.mel_us = mel_us;
    s.encode_us = encode_us + diarize_us;
    s.decode_us = decode_us;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
