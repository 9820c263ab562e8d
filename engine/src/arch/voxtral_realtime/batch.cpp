/*
 * Decodes several clips together, one stream per clip, and hands a single clip, a dumping run or a
 * session without the flash decoder to the one-by-one path. run_batch leads the clips through
 * features, encoder, admission, prefill and step loop, with Batch carrying their state between
 * stages. A clip keeps its index as its slot in every batched tensor even after it drops out, and
 * its active flag decides whether its output counts. Stages take turns with the session's graph
 * context, so results are copied to host vectors before the next stage. A failed graph fails the
 * call; a failed clip only gets its own status.
 */
#include "arch/voxtral_realtime/batch.h"

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/graph_io.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/time_conditioning.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/audio_lm/model.h"
#include "blocks/batch_run.h"
#include "blocks/audio_lm/batch_decode.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace transcribe::voxtral_realtime {
namespace {

constexpr size_t kEncoderMib = 64;
constexpr size_t kPrefillMib = 64;
constexpr size_t kStepMib = 32;
constexpr int kEncoderSite = 3851;
constexpr int kPrefillSite = 3852;
constexpr int kStepSite = 3853;

struct Clip {
    // What a dropped clip reports, unless admit puts a more exact status in its place.
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    bool active = false;
    std::vector<float> features;  // mel-major
    int frames = 0;
    int32_t n_audio = 0;
    std::vector<float> audio;  // n_audio rows of the decoder's width
};

// What the whole batch works on.
struct Batch {
    // References to the caller's objects, so a Batch must not outlive the run_batch call that made
    // it.
    Session & s;
    const Model & m;
    std::vector<Clip> clips;
    int32_t prompt = 0;  // T
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
};

int32_t active_count(const Batch & b) {
    return static_cast<int32_t>(std::count_if(b.clips.begin(), b.clips.end(), [](const Clip & c) { return c.active; }));
}

// A set carrying only its clip's status, for every clip.
transcribe_status only_statuses(Batch & b) {
    for (const Clip & c : b.clips) {
        transcribe_session::ResultSet set;
        set.status = c.status;
        b.s.results.push_back(std::move(set));
    }
    // The call as a whole succeeds; how each clip fared is in its set.
    return TRANSCRIBE_OK;
}

// Each clip's padded buffer through the front end on its own worker, one
// thread each; a failed or mismatching computation leaves the clip out.
void compute_features(Batch & b, const float * const * pcm, const int * counts, int64_t spt) {
    const int64_t started = ggml_time_us();
    const int n = static_cast<int>(b.clips.size());
    // Each worker writes to its own clip alone, so the clips need no lock. Every path returns
    // true, so one bad clip is recorded in its active flag instead of being reported as a failure
    // of the loop.
    parallel_for_all(n, default_n_threads(b.s.n_threads), [&](int i) {
        Clip & c = b.clips[static_cast<size_t>(i)];
        // Leaves active false, and with it the clip's initial status.
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        const std::vector<float> buffer = padded_clip(pcm[i], counts[i], spt, b.m.prompt.left_pad, k_offline_delay);
        int n_mels = 0;
        // The mel count has to match because encode reads and places features with
        // enc_num_mel_bins values per frame.
        c.active = b.m.frontend->compute(buffer.data(), buffer.size(), c.features, n_mels, c.frames, 1, 0) ==
                       TRANSCRIBE_OK &&
                   n_mels == b.m.hparams.enc_num_mel_bins;
        return true;
    });
    b.mel_us = ggml_time_us() - started;
}

// Every active clip's frames in its slot of one encoder graph of F frames;
// the embedder and the encoder are causal, so the zeros after a clip leave
// its tokens as they are.
transcribe_status encode(Batch & b, int32_t frames) {
    Session & s = b.s;
    const HParams & hp = b.m.hparams;
    const int64_t started = ggml_time_us();
    const auto n = static_cast<int32_t>(b.clips.size());
    if (const transcribe_status st = new_context(s, kEncoderMib); st != TRANSCRIBE_OK) return st;
    const EncoderGraph g = build_encoder_graph_batched(s.graph_ctx.get(), b.m.weights, hp, frames, n, s.flash_encoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    // A slot is one clip's share of the input. With 128 mels and 1000 frames it is 128000 floats,
    // so clip 2 starts at float 256000.
    const auto mels = static_cast<size_t>(hp.enc_num_mel_bins), slot = mels * static_cast<size_t>(frames);
    std::vector<float> mel(slot * static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < b.clips.size(); ++i) {
        const Clip & c = b.clips[i];
        // Turns the mel-major features into the graph's frame order. It fits the slot because
        // frames is the maximum over the active clips; shorter clips keep the zeros after their
        // last frame.
        if (c.active) to_frame_major(c.features.data(), mels, static_cast<size_t>(c.frames), mel.data() + i * slot);
    }
    if (const transcribe_status st = compute_encoder(s, g, hp, mel, kEncoderSite, "run_batch"); st != TRANSCRIBE_OK)
        return st;
    const std::vector<float> out = read_floats(g.output);
    const auto hidden = static_cast<size_t>(hp.dec_hidden), rows = static_cast<size_t>(g.n_audio);
    for (size_t i = 0; i < b.clips.size(); ++i) {
        Clip & c = b.clips[i];
        if (!c.active) continue;
        // g.n_audio counts the rows of a full slot, padding included, so the clip's own count
        // comes from its own frames. With 100 rows per slot and a clip of 60 tokens, rows 60 to 99
        // stem from padding and are not copied.
        c.n_audio = std::min(audio_tokens(hp, c.frames), g.n_audio);
        if (c.n_audio < 1) {
            c.active = false;
            continue;
        }
        const auto first = out.begin() + static_cast<ptrdiff_t>(i * rows * hidden);
        c.audio.assign(first, first + static_cast<ptrdiff_t>(static_cast<size_t>(c.n_audio) * hidden));
    }
    b.encode_us = ggml_time_us() - started;
    return TRANSCRIBE_OK;
}

// Clips that leave no position after the prompt stay at 1; clips that reach
// the decoder's position cap get 17. The longest remaining clip's tokens.
int32_t admit(Batch & b) {
    // A cap below 1 sets no limit. Otherwise every admitted clip has n_audio < cap, which lets
    // decode ask for longest + 1 positions without passing the cap.
    const int32_t cap = b.m.hparams.dec_max_position_embeddings;
    int32_t longest = 0;
    for (size_t i = 0; i < b.clips.size(); ++i) {
        Clip & c = b.clips[i];
        if (!c.active) continue;
        // Decoding goes on from position prompt and stops at n_audio, so equality leaves nothing
        // to do. With a prompt of 39, a clip of 39 tokens drops out and one of 40 gets a single
        // step.
        if (b.prompt >= c.n_audio) {
            c.active = false;
        } else if (cap >= 1 && c.n_audio >= cap) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long \u2014 %d audio tokens exceed the model's "
                    "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "transcribe_capabilities.max_audio_ms.",
                    static_cast<int>(i), c.n_audio, cap);
            c.active = false;
            c.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        } else {
            longest = std::max(longest, c.n_audio);
        }
    }
    return longest;
}

// The prompt in every stream with its clip's first audio rows (zeros for the
// clips left out); each stream's greedy choice after it.
transcribe_status prefill(Batch & b, const causal_lm::KvCache & cache, std::vector<int32_t> & first) {
    Session & s = b.s;
    const Model & m = b.m;
    const auto n = static_cast<int32_t>(b.clips.size());
    const int32_t t = b.prompt;
    if (const transcribe_status st = new_context(s, kPrefillMib); st != TRANSCRIBE_OK) return st;
    const causal_lm::BatchedPrefillGraph g = build_prefill_graph_batched(
        s.graph_ctx.get(), m.weights, m.hparams, cache, s.ada_scales, t, n, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(
            s, g.graph, kPrefillSite, "voxtral_realtime run_batch: prefill graph allocation failed \u2014 out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    const auto positions = static_cast<size_t>(t), streams = static_cast<size_t>(n),
               hidden = static_cast<size_t>(m.hparams.dec_hidden);
    // Arrays are laid out stream after stream, T entries each. For T = 4 and two streams the ids
    // become bos pad pad pad bos pad pad pad.
    std::vector<int32_t> ids(positions * streams, m.prompt.pad), pos(positions * streams);
    std::vector<int64_t> rows(positions * streams);
    std::vector<float> audio(positions * streams * hidden, 0.0f), keep(positions * streams, 1.0f);
    for (size_t i = 0; i < streams; ++i) {
        ids[i * positions] = m.prompt.bos;
        for (size_t p = 0; p < positions; ++p) {
            // The same index twice: pos is the position given to the model, rows the cache row the
            // entry is written to. Each stream counts from 0 again.
            pos[i * positions + p] = static_cast<int32_t>(p);
            rows[i * positions + p] = static_cast<int64_t>(p);
        }
        const Clip & c = b.clips[i];
        // admit left only clips with more than T audio rows active, so copying T rows stays inside
        // c.audio.
        if (c.active)
            std::copy_n(c.audio.begin(), positions * hidden,
                        audio.begin() + static_cast<ptrdiff_t>(i * positions * hidden));
    }
    // Index of the prompt's last position in each stream, whose output supplies the first choice.
    const std::vector<int32_t> last(streams, t - 1);
    const std::vector<ggml_fp16_t> mask = causal_mask(t);
    // Inputs go in only after allocate, since a tensor of the graph has no storage before that.
    upload(g.ids, ids.data(), ids.size());
    upload(g.audio, audio.data(), audio.size());
    upload(g.keep, keep.data(), keep.size());
    upload(g.positions, pos.data(), pos.size());
    upload(g.mask, mask.data(), mask.size());
    upload(g.rows, rows.data(), rows.size());
    upload(g.last, last.data(), last.size());
    if (const transcribe_status st = compute(s, g.graph, "voxtral_realtime run_batch: prefill compute failed");
        st != TRANSCRIBE_OK)
        return st;
    ++s.graphs_computed;
    // One choice per stream, dropped clips included; decode ignores theirs.
    first.assign(streams, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// The prefill and the step loop over the session's multi-stream cache,
// sized for the longest clip's positions.
transcribe_status decode(Batch & b, int32_t longest, std::vector<LoopStream> & streams) {
    Session & s = b.s;
    const Model & m = b.m;
    const HParams & hp = m.hparams;
    const auto n = static_cast<int32_t>(b.clips.size());
    const int32_t cap = hp.dec_max_position_embeddings >= 1 ? hp.dec_max_position_embeddings : INT32_MAX;
    // The step feeds positions below longest, so longest mask columns are enough. The cache is
    // asked for one more: a finished stream is still computed along with the others, and the
    // longest clip then rests at position longest.
    const int32_t per_stream = causal_lm::pow2_window(longest + 1, cap), n_kv = std::min(per_stream, longest);
    if (!audio_lm::ensure_kv_batched(s, m.primary_backend, n, per_stream, decoder_shape(hp)))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral_realtime run_batch: batched KV cache allocation failed \u2014 out of memory.");
    const int64_t started = ggml_time_us();
    // Reset here so that the count covers this batch's prefill and steps.
    s.graphs_computed = 0;
    std::vector<int32_t> first;
    if (const transcribe_status st = prefill(b, s.kv_batched, first); st != TRANSCRIBE_OK) return st;
    streams.assign(static_cast<size_t>(n), LoopStream{});
    for (size_t i = 0; i < streams.size(); ++i) {
        const Clip & c = b.clips[i];
        LoopStream & ls = streams[i];
        ls.active = c.active;
        // Borrowed from the clip, so b.clips must not be resized or its audio reassigned while the
        // streams are in use.
        ls.audio = c.audio.data();
        ls.limit = c.n_audio;
        ls.last = first[i];
        // The prompt took positions 0 to T - 1, so the prefill's choice is fed at T, and its audio
        // row is row T.
        ls.position = b.prompt;
        if (c.active) ls.tokens.push_back(first[i]);
    }
    if (const transcribe_status st = new_context(s, kStepMib); st != TRANSCRIBE_OK) return st;
    // Built and allocated once; the loop reuses it for every step and changes only its inputs,
    // which is why n_kv is fixed for the whole decode.
    const StepBuildBatched g =
        build_step_graph_batched(s.graph_ctx.get(), m.weights, hp, s.kv_batched, s.ada_scales, n_kv, n, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st =
            allocate(s, g.graph, kStepSite, "voxtral_realtime run_batch: step graph allocation failed \u2014 out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    if (const transcribe_status st = run_batch_step_loop(s, g, n_kv, m.prompt.eos, hp.dec_hidden, streams);
        st != TRANSCRIBE_OK)
        return st;
    b.decode_us = ggml_time_us() - started;
    return TRANSCRIBE_OK;
}

// One set per clip, the batch's times shared evenly by the decoded clips.
void append_sets(Batch & b, const int * counts, std::vector<LoopStream> & streams) {
    causal_lm::BatchRequest request;
    causal_lm::BatchResult result;
    std::vector<transcribe_status> statuses;
    for (size_t i = 0; i < b.clips.size(); ++i) {
        causal_lm::BatchStream st;
        st.active = b.clips[i].active;
        request.streams.push_back(st);
        // Moves the tokens out, so the streams are spent after this function.
        result.tokens.push_back(std::move(streams[i].tokens));
        statuses.push_back(b.clips[i].status);
    }
    // The step loop keeps no stop reason, and every stream is reported as having ended normally; a
    // clip's length limit is the end of its audio, not a generation budget.
    result.stop.assign(b.clips.size(), STOP_END);
    result.loop.elapsed_us = b.decode_us;
    const Model & m = b.m;
    // The callback writes a clip's text into the session's own result fields, from which its set
    // is made.
    causal_lm::append_batch_sets(b.s, request, result, statuses, {b.mel_us, b.encode_us},
                                 [&](int i, std::vector<int32_t> & tokens) {
                                     Session & s = b.s;
                                     s.full_text = detok_generated(m, tokens);
                                     s.raw_text = m.tokenizer_.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
                                     s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
                                     // counts[i] is the caller's sample count without the padding
                                     // added for the front end, so the segment ends where the clip
                                     // does.
                                     audio_lm::add_whole_segment(s, s.full_text, counts[i],
                                                                 m.hparams.frontend.mel.sample_rate);
                                     s.has_result = true;
                                 });
}

}  // namespace

// Feeds every stream its last token at its own position, together with that position's audio row,
// until all are done. Finished and inactive streams stay in the graph because its width is fixed,
// but their choices are ignored. With a prompt of 39 and a limit of 42, positions 39, 40 and 41
// are fed, adding at most three tokens to the one from the prefill.
transcribe_status run_batch_step_loop(Session & s, const StepBuildBatched & g, int32_t n_kv, int32_t end_token,
                                      int32_t hidden, std::vector<LoopStream> & streams) {
    const size_t n = streams.size(), width = static_cast<size_t>(n_kv), row = static_cast<size_t>(hidden);
    std::vector<uint8_t> done(n);
    std::vector<ggml_fp16_t> mask(n * width, k_shut);
    for (size_t i = 0; i < n; ++i) {
        const LoopStream & st = streams[i];
        // A stream can be finished before the first step, if the prefill already chose the end
        // token.
        done[i] = !st.active || st.last == end_token || st.position >= st.limit;
        // Opens the columns from 0 through the position about to be fed, since a token also
        // attends to itself: position 39 opens 40 columns. The minimum keeps the fill inside the
        // stream's own row of the mask.
        if (st.active && st.position >= 0)
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * width), std::min(st.position, n_kv - 1) + 1, k_open);
    }
    std::vector<int32_t> ids(n), positions(n), next(n);
    std::vector<int64_t> rows(n);
    std::vector<float> audio(n * row);
    while (std::find(done.begin(), done.end(), 0) != done.end()) {
        // Tested before each step, so an abort waits for at most one graph. It ends the whole
        // batch, not one stream.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        for (size_t i = 0; i < n; ++i) {
            const LoopStream & st = streams[i];
            ids[i] = st.last;
            positions[i] = st.position;
            rows[i] = st.position;
            float * to = audio.data() + i * row;
            if (st.active && st.audio != nullptr && st.limit > 0) {
                // The clamp matters for finished streams, whose position may equal the limit, one
                // past their last audio row.
                const int32_t at = st.limit < 2 ? 0 : std::min(st.position, st.limit - 1);
                std::memcpy(to, st.audio + static_cast<size_t>(at) * row, row * sizeof(float));
            } else {
                std::fill_n(to, row, 0.0f);
            }
        }
        // All inputs are written again for each step, the whole mask included.
        upload(g.tokens, ids.data(), n);
        upload(g.positions, positions.data(), n);
        upload(g.rows, rows.data(), n);
        upload(g.audio, audio.data(), audio.size());
        upload(g.mask, mask.data(), mask.size());
        if (const transcribe_status st = compute(s, g.graph, "voxtral_realtime run_batch: step compute failed");
            st != TRANSCRIBE_OK)
            return st;
        ++s.graphs_computed;
        ggml_backend_tensor_get(g.next, next.data(), 0, n * sizeof(int32_t));
        for (size_t i = 0; i < n; ++i) {
            LoopStream & st = streams[i];
            // Leaves last and position of a finished stream alone, so it repeats the same input
            // and rewrites the same cache row until the others are done.
            if (!st.active || done[i] != 0) continue;
            st.last = next[i];
            ++st.position;
            // The end token is not stored, and its position is not opened in the mask.
            if (st.last == end_token) {
                done[i] = 1;
                continue;
            }
            st.tokens.push_back(st.last);
            if (st.position >= st.limit) {
                done[i] = 1;
            } else if (st.position < n_kv) {
                // Opens the column for the position fed next. Without the bound, column n_kv would
                // fall on column 0 of the following stream.
                mask[i * width + static_cast<size_t>(st.position)] = k_open;
            }
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    // dynamic_cast yields null both for a null session and for one of another family, so a single
    // test covers them.
    auto * s = dynamic_cast<Session *>(session);
    if (s == nullptr || pcm == nullptr || counts == nullptr || n < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const Model *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->frontend == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->live.open)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "voxtral_realtime run_batch: a stream is open on this session; finalise or reset it first");
    debug::init();
    if (!s->flash_decoder || debug::enabled() || n == 1)
        return run_batch_serial(*s, pcm, counts, n, [&](const float * x, int k) { return run(s, x, k, params); });
    if (n == 0) return TRANSCRIBE_OK;

    const HParams & hp = m->hparams;
    const int64_t spt = samples_per_token(hp);
    if (spt < 1) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run_batch: samples per audio token not positive");
    Batch b{*s, *m, std::vector<Clip>(static_cast<size_t>(n))};
    // The length of the prompt: bos, then the left padding and the delay, all filled with the pad
    // id in prefill.
    b.prompt = 1 + m->prompt.left_pad + k_offline_delay;
    compute_features(b, pcm, counts, spt);
    int32_t frames = 0;
    for (const Clip & c : b.clips)
        if (c.active) frames = std::max(frames, c.frames);
    // Also catches the case in which no clip is active, where frames is still 0.
    if (frames <= 4) return only_statuses(b);

    if (audio_lm::ensure_sched(*s, m->plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    if (const transcribe_status st = encode(b, frames); st != TRANSCRIBE_OK) return st;
    // Must come before decode, because the prefill and step graphs are both built with
    // s.ada_scales.
    if (const transcribe_status st = compute_ada_scales(*s, *m, k_offline_delay); st != TRANSCRIBE_OK) return st;
    // Possible only after encode, which sets each clip's n_audio. It may deactivate clips, so the
    // active count is taken again below.
    const int32_t longest = admit(b);
    if (active_count(b) == 0) return only_statuses(b);

    std::vector<LoopStream> streams;
    // On failure no sets are appended here; the status speaks for all clips.
    if (const transcribe_status st = decode(b, longest, streams); st != TRANSCRIBE_OK) return st;
    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "voxtral_realtime run_batch: n=%d active=%d longest=%d graphs=%lld  mel=%.1fms enc=%.1fms dec=%.1fms", n,
                active_count(b), longest, static_cast<long long>(s->graphs_computed),
                static_cast<double>(b.mel_us) / 1000.0, static_cast<double>(b.encode_us) / 1000.0,
                static_cast<double>(b.decode_us) / 1000.0);
    append_sets(b, counts, streams);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
