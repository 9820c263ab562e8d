/*
 * Turns one clip into text: run opens the session, and forward_buffer pads the samples, computes
 * the mel features, encodes them, prefills the prompt and decodes. Each decoder position pairs one
 * token with the audio row of the same position, so the audio length bounds the text. RunState
 * carries counts and tokens between stages, while the Session holds the audio rows, the KV cache,
 * the scheduler and the graph context. The stages must keep their order: new_context replaces the
 * graph context, so whatever a later stage needs is first copied to the host or left in the cache.
 */
#include "arch/voxtral_realtime/run.h"

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/graph_io.h"
#include "arch/voxtral_realtime/time_conditioning.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/params.h"
#include "blocks/audio_lm/model.h"
#include "blocks/audio_lm/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::voxtral_realtime {
namespace {

constexpr size_t kEncoderMib = 64;
constexpr size_t kPrefillMib = 64;
constexpr size_t kDecodeMib = 128;
constexpr size_t kReplayMib = 256;
constexpr int kEncoderSite = 3841;
constexpr int kPrefillSite = 3842;
constexpr int kStepSite = 3843;
constexpr int kReplaySite = 3844;

// What one run works on.
struct RunState {
    Session & s;
    const Model & m;
    // Audio rows from the encoder, and so the bound on decoding: position n_audio - 1 is the last
    // one fed with real audio, and it predicts the last token kept.
    int32_t n_audio = 0;
    int32_t prompt = 0;  // T
    bool dump = false;
    std::vector<int32_t> tokens;  // token k belongs to position T + k
};

// Points into s.audio_embeds, which decode_speculative resizes, so fetch the pointer at each use
// and do not keep it.
const float * audio_row(const RunState & r, int32_t position) {
    return r.s.audio_embeds.data() + static_cast<size_t>(position) * static_cast<size_t>(r.m.hparams.dec_hidden);
}

transcribe_status encode(RunState & r, int n_mel) {
    Session & s = r.s;
    const HParams & hp = r.m.hparams;
    if (const transcribe_status st = new_context(s, kEncoderMib); st != TRANSCRIBE_OK) return st;
    const EncoderGraph g = build_encoder_graph(s.graph_ctx.get(), r.m.weights, hp, n_mel, s.flash_encoder, r.dump);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    std::vector<float> mel(static_cast<size_t>(hp.enc_num_mel_bins) * static_cast<size_t>(n_mel));
    // The features lie bin by bin, while the graph input is [M, n_mel] with the bins of one frame
    // adjacent, hence the transposed copy.
    to_frame_major(s.features.data(), static_cast<size_t>(hp.enc_num_mel_bins), static_cast<size_t>(n_mel), mel.data());
    if (const transcribe_status st = compute_encoder(s, g, hp, mel, kEncoderSite, "run"); st != TRANSCRIBE_OK)
        return st;
    if (r.dump) {
        dump_stages(g.dumps);
        debug::dump_tensor("proj.out", g.output, "proj");
    }
    // Copied to the host because the next stage replaces the graph context and resets the
    // scheduler; prefill and decode upload slices of this copy.
    s.audio_embeds = read_floats(g.output);
    r.n_audio = g.n_audio;
    return TRANSCRIBE_OK;
}

// A cache of more than `needed` rows, cleared.
transcribe_status prepare_cache(RunState & r, int32_t depth) {
    Session & s = r.s;
    // The highest cache row a run can touch. With n_audio 100 and depth 4 the last verify pass may
    // start at 99 and write rows 99..103, so needed is 103 and the cache must have more rows than
    // that.
    const int32_t needed = depth >= 2 ? r.n_audio + depth - 1 : r.n_audio;
    if (s.kv.k == nullptr || s.kv.n_ctx <= needed) {
        s.kv.free();
        const causal_lm::DecoderShape shape = decoder_shape(r.m.hparams);
        if (!causal_lm::kv_init(s.kv, r.m.primary_backend, cache_positions(r.n_audio, depth), shape.n_kv_heads,
                                shape.head_dim, shape.n_layers, audio_lm::kv_type(s)))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                             "voxtral_realtime run: KV cache allocation failed \u2014 out of memory.");
    }
    // A cache kept from an earlier run is reused when large enough, so it is cleared here to carry
    // nothing over from the previous clip.
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
    s.kv.n_keys = s.kv.n_values = 0;
    return TRANSCRIBE_OK;
}

// ids over positions 0..n-1 with the audio rows of the same positions.
transcribe_status run_prefill(RunState & r, const std::vector<int32_t> & ids, bool all_logits, size_t mib, int site,
                              const char * oom, const char * failure, std::vector<float> & logits,
                              std::vector<DumpStage> * dumps) {
    Session & s = r.s;
    const int32_t t = static_cast<int32_t>(ids.size());
    if (const transcribe_status st = new_context(s, mib); st != TRANSCRIBE_OK) return st;
    PrefillGraph g = build_prefill_graph(s.graph_ctx.get(), r.m.weights, r.m.hparams, s.kv, s.ada_scales, t,
                                         s.flash_decoder, all_logits, dumps != nullptr);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(s, g.graph, site, oom); st != TRANSCRIBE_OK) return st;
    upload(g.ids, ids.data(), ids.size());
    // Uploads audio rows 0..t-1, so ids must not be longer than n_audio. forward_buffer refuses
    // such a prompt, and replay sizes its ids to exactly n_audio.
    upload(g.audio, audio_row(r, 0), static_cast<size_t>(t) * static_cast<size_t>(r.m.hparams.dec_hidden));
    const std::vector<int32_t> positions = iota(0, t);
    upload(g.positions, positions.data(), positions.size());
    const std::vector<ggml_fp16_t> mask = causal_mask(t);
    upload(g.mask, mask.data(), mask.size());
    if (const transcribe_status st = compute(s, g.graph, failure); st != TRANSCRIBE_OK) return st;
    ++s.graphs_computed;
    s.kv.n_keys = s.kv.n_values = t;
    logits = read_floats(g.logits);
    // The dump stages point at tensors of this graph, so the caller has to write them out before
    // the next new_context.
    if (dumps != nullptr) *dumps = std::move(g.dumps);
    return TRANSCRIBE_OK;
}

// Feeds one token per graph run. It needs the prompt's rows in the cache and the first generated
// token in r.tokens; the graph is built and allocated once, and only its inputs change from step
// to step.
transcribe_status decode_greedy(RunState & r) {
    Session & s = r.s;
    const int32_t n_audio = r.n_audio, eos = r.m.prompt.eos;
    const RowsGraph g =
        build_step_graph(s.graph_ctx.get(), r.m.weights, r.m.hparams, s.kv, s.ada_scales, n_audio, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st =
            allocate(s, g.graph, kStepSite, "voxtral_realtime run: step graph allocation failed \u2014 out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio), k_shut);
    // The prefill may already have chosen the end token, in which case there is nothing to feed.
    if (r.tokens.back() == eos) return TRANSCRIBE_OK;
    for (int32_t cur = r.prompt;; ++cur) {
        // An abort is noticed between graph runs, not within one.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t token = r.tokens.back();
        const int64_t row = cur;
        // The first step opens the whole prompt and the current position, and later steps add one
        // key each: with a prompt of 39, entries 0..39 open first, then entry 40. The mask is kept
        // across steps for this reason.
        if (cur == r.prompt) std::fill_n(mask.begin(), cur + 1, k_open);
        else mask[static_cast<size_t>(cur)] = k_open;
        upload(g.ids, &token, 1);
        upload(g.audio, audio_row(r, cur), static_cast<size_t>(r.m.hparams.dec_hidden));
        upload(g.positions, &cur, 1);
        upload(g.rows, &row, 1);
        upload(g.mask, mask.data(), mask.size());
        if (const transcribe_status st = compute(s, g.graph, "voxtral_realtime run: step compute failed");
            st != TRANSCRIBE_OK)
            return st;
        ++s.graphs_computed;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        s.kv.n_keys = s.kv.n_values = cur + 2;
        if (next == eos) return TRANSCRIBE_OK;
        r.tokens.push_back(next);
        // No audio row is left for the new token, so it is kept but never fed: with n_audio 50,
        // position 49 is the last one computed and yields the token of position 50.
        if (cur + 1 >= n_audio) return TRANSCRIBE_OK;
    }
}

// Feeds the last token together with `depth` guesses in one graph and keeps the guesses that the
// model's own predictions confirm. A pass adds between 1 and depth + 1 tokens unless it meets the
// end token or the end of the audio, and what is stored is always a prediction, never an
// unconfirmed guess.
transcribe_status decode_speculative(RunState & r, int32_t depth) {
    Session & s = r.s;
    const int32_t n_audio = r.n_audio, eos = r.m.prompt.eos, rows = depth + 1;
    const size_t hidden = static_cast<size_t>(r.m.hparams.dec_hidden);
    // A pass near the end reads up to `depth` audio rows past the last real one. Zero rows fill
    // that space so the upload stays inside the vector; predictions made from them are not kept.
    s.audio_embeds.resize((static_cast<size_t>(n_audio) + static_cast<size_t>(depth)) * hidden, 0.0f);
    const RowsGraph g = build_verify_graph(s.graph_ctx.get(), r.m.weights, r.m.hparams, s.kv, s.ada_scales, rows,
                                           n_audio, s.flash_decoder);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st =
            allocate(s, g.graph, kStepSite, "voxtral_realtime run: verify graph allocation failed \u2014 out of memory.");
        st != TRANSCRIBE_OK)
        return st;

    // The history; last_seen holds each token's last position before the end.
    std::vector<int32_t> history(static_cast<size_t>(r.prompt));
    history[0] = r.m.prompt.bos;
    std::fill(history.begin() + 1, history.end(), r.m.prompt.pad);
    std::vector<int32_t> last_seen(static_cast<size_t>(r.m.hparams.vocab_size), -1);
    for (int32_t p = 0; p < r.prompt; ++p) last_seen[static_cast<size_t>(history[static_cast<size_t>(p)])] = p;
    // Added after last_seen was filled, so the table does not know the newest token. Otherwise
    // propose would find that token at the very end, with nothing after it to copy.
    history.push_back(r.tokens.back());

    std::vector<int32_t> ids(static_cast<size_t>(rows)), positions(static_cast<size_t>(rows)),
        predictions(static_cast<size_t>(rows));
    std::vector<int64_t> cache_rows(static_cast<size_t>(rows));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(rows) * static_cast<size_t>(n_audio));
    // On entry to each pass history holds cur + 1 tokens, and its last one, at position cur, has
    // not yet been through the decoder.
    for (int32_t cur = r.prompt;;) {
        if (history.back() == eos || cur >= n_audio) return TRANSCRIBE_OK;
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const std::vector<int32_t> proposed = propose(history, last_seen, depth);
        for (int32_t j = 0; j < rows; ++j) {
            const size_t at = static_cast<size_t>(j);
            ids[at] = j == 0 ? history.back() : proposed[at - 1];
            positions[at] = cur + j;
            // Rejected guesses leave stale rows behind, but the next pass starts at or before the
            // first of them and rewrites them. With depth 4 and cur 50, rows 50..54 are written;
            // if two guesses hold, the next pass starts at 53 and writes 53..57.
            cache_rows[at] = cur + j;
            // Row j sees keys up to its own position, capped at the n_audio keys of the mask: with
            // n_audio 100, cur 98 and j 3 it opens 100 keys, not 102.
            const int32_t open = std::min(n_audio - 1, cur + j) + 1;
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(at) * n_audio, open, k_open);
            std::fill(mask.begin() + static_cast<ptrdiff_t>(at) * n_audio + open,
                      mask.begin() + static_cast<ptrdiff_t>(at + 1) * n_audio, k_shut);
        }
        upload(g.ids, ids.data(), ids.size());
        upload(g.audio, audio_row(r, cur), static_cast<size_t>(rows) * hidden);
        upload(g.positions, positions.data(), positions.size());
        upload(g.rows, cache_rows.data(), cache_rows.size());
        upload(g.mask, mask.data(), mask.size());
        if (const transcribe_status st = compute(s, g.graph, "voxtral_realtime run: verify compute failed");
            st != TRANSCRIBE_OK)
            return st;
        ++s.graphs_computed;
        ggml_backend_tensor_get(g.argmax, predictions.data(), 0, predictions.size() * sizeof(int32_t));

        int32_t accepted = 0;
        // predictions[j] is the token for position cur + 1 + j, the place proposed[j] guessed, so
        // the first mismatch ends the run. The last condition stops at the audio's end: with
        // n_audio 100 and cur 98 at most one guess is accepted, giving tokens for 99 and 100.
        while (accepted < depth && predictions[static_cast<size_t>(accepted)] == proposed[static_cast<size_t>(accepted)] &&
               cur + 2 + accepted <= n_audio)
            ++accepted;
        // One prediction beyond the accepted guesses is valid too, as all its inputs were
        // confirmed. Guesses a b c d against predictions a b x y accept 2 and store a, b and x; y
        // followed the wrong c and is dropped.
        for (int32_t j = 0; j <= accepted; ++j) {
            const int32_t token = predictions[static_cast<size_t>(j)];
            if (cur + 1 + j > n_audio) break;
            if (token == eos) return TRANSCRIBE_OK;
            // The old end is recorded only now that a token follows it, which keeps the newest
            // token out of last_seen.
            last_seen[static_cast<size_t>(history.back())] = static_cast<int32_t>(history.size()) - 1;
            history.push_back(token);
            r.tokens.push_back(token);
        }
        cur = static_cast<int32_t>(history.size()) - 1;
        s.kv.n_keys = s.kv.n_values = static_cast<int32_t>(history.size());
    }
}

// The whole sequence again in one prefill, with its intermediates dumped.
transcribe_status replay(RunState & r) {
    Session & s = r.s;
    std::vector<int32_t> ids(static_cast<size_t>(r.prompt), r.m.prompt.pad);
    ids[0] = r.m.prompt.bos;
    ids.insert(ids.end(), r.tokens.begin(), r.tokens.end());
    // Pads or cuts to one id per audio row. With a prompt of 39 and n_audio 50, 5 tokens get 6
    // fillers, while a full 12 tokens lose the last one, which has no audio row.
    ids.resize(static_cast<size_t>(r.n_audio), k_replay_filler);
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
    s.kv.n_keys = s.kv.n_values = 0;
    std::vector<float> logits;
    std::vector<DumpStage> dumps;
    if (const transcribe_status st =
            run_prefill(r, ids, true, kReplayMib, kReplaySite,
                        "voxtral_realtime run: tail-forward graph allocation failed \u2014 out of memory.",
                        "voxtral_realtime run: teacher-forced dump compute failed", logits, &dumps);
        st != TRANSCRIBE_OK)
        return st;
    dump_stages(dumps);
    const int64_t vocab = r.m.hparams.dec_vocab_size, shape[1] = {vocab};
    const auto row = [&](const char * name, int32_t position) {
        debug::dump_host_f32(name, logits.data() + position * vocab, vocab, shape, 1, "dec");
    };
    // Logits at a position predict the next one, so row prompt - 1 is what the first generated
    // token was chosen from.
    row("dec.logits_raw", r.prompt - 1);
    if (r.prompt + 7 < r.n_audio) row("dec.logits_raw.gen8", r.prompt + 7);
    return TRANSCRIBE_OK;
}

}  // namespace

// Rounds the clip up to whole tokens and surrounds it with silence. With spt 1280, left 32 and
// delay 6, 16000 samples take 13 tokens, so the buffer has 13 + 32 + 6 + 11 = 62 tokens, or 79360
// samples, and the clip starts at sample 40960. spt must be at least 1.
std::vector<float> padded_clip(const float * samples, int n, int64_t spt, int32_t left, int32_t delay) {
    const int64_t tokens = (int64_t{n} + spt - 1) / spt + left + delay + 11;
    std::vector<float> buffer(static_cast<size_t>(tokens * spt), 0.0f);
    std::copy_n(samples, n, buffer.begin() + left * spt);
    return buffer;
}

// With 2 bins and 3 frames, bin 1 of frame 0 moves from index 3 to index 1. `out` needs mels *
// frames values and must not overlap `features`.
void to_frame_major(const float * features, size_t mels, size_t frames, float * out) {
    for (size_t j = 0; j < mels; ++j)
        for (size_t f = 0; f < frames; ++f) out[f * mels + j] = features[j * frames + f];
}

// `mel` must already be frame-major and match g.mel in size. Inputs are uploaded after allocate,
// since the tensors have no memory before it; the caller reads g.output afterwards.
transcribe_status compute_encoder(Session & s, const EncoderGraph & g, const HParams & hp,
                                  const std::vector<float> & mel, int site, const char * stage) {
    const std::string tag = std::string("voxtral_realtime ") + stage;
    if (const transcribe_status st =
            allocate(s, g.graph, site, (tag + ": encoder graph allocation failed \u2014 out of memory.").c_str());
        st != TRANSCRIBE_OK)
        return st;
    upload(g.mel, mel.data(), mel.size());
    const std::vector<int32_t> positions = iota(0, g.t_enc);
    upload(g.positions, positions.data(), positions.size());
    const std::vector<ggml_fp16_t> mask = window_mask(g.t_enc, 0, g.t_enc, 0, hp.enc_sliding_window);
    upload(g.mask, mask.data(), mask.size());
    return compute(s, g.graph, (tag + ": encoder compute failed").c_str());
}

// Control tokens are removed before decoding, then blanks are trimmed at both ends; text of blanks
// alone becomes an empty string.
std::string detok_generated(const Model & model, const std::vector<int32_t> & tokens) {
    const Tokenizer & tok = model.tokenizer_;
    std::vector<int32_t> kept;
    for (int32_t id : tokens)
        if (!tok.is_control(id)) kept.push_back(id);
    const std::string text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    const char * blank = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blank);
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Doubles until the size exceeds the same bound that prepare_cache tests, so the two formulas must
// change together. Were the start 256, a bound of 300 would give 512, and a bound of exactly 512
// would give 1024.
int32_t cache_positions(int32_t n_audio, int32_t depth) {
    const int64_t needed = depth >= 2 ? int64_t{n_audio} + depth - 1 : n_audio;
    int64_t size = k_initial_kv;
    while (size <= needed) size *= 2;
    return static_cast<int32_t>(size);
}

// 0 selects decode_greedy and 1 or more the speculative loop. Missing params, or a struct too
// small to hold family_option, give 1, as do negative values; large ones are cut to k_max_depth.
int32_t speculative_depth(const transcribe_run_params * params) {
    if (params == nullptr || !covers(*params, TRANSCRIBE_MIN_SIZE(transcribe_run_params, family_option))) return 1;
    const int32_t v = params->family_option;
    if (v == 0) return 0;
    return std::clamp(v, 1, k_max_depth);
}

// Guesses that what followed the newest token last time will follow again. For history 5 7 8 9 7
// and depth 4, token 7 was last seen at 1, so the guesses are 8 9 7 and then the fallback, as the
// history ends. A token not seen before gives only fallbacks; wrong guesses cost speed, not
// correctness.
std::vector<int32_t> propose(const std::vector<int32_t> & history, const std::vector<int32_t> & last_seen,
                             int32_t depth) {
    std::vector<int32_t> out(static_cast<size_t>(depth), k_proposal_fallback);
    const int32_t token = history.back();
    const int64_t v = token >= 0 && static_cast<size_t>(token) < last_seen.size() ? last_seen[static_cast<size_t>(token)] : -1;
    if (v < 0) return out;
    for (int32_t j = 0; j < depth; ++j) {
        const int64_t at = v + 1 + j;
        if (at < static_cast<int64_t>(history.size())) out[static_cast<size_t>(j)] = history[static_cast<size_t>(at)];
    }
    return out;
}

transcribe_status forward_buffer(Session & s, const Model & m, const float * samples, int n, int32_t delay, bool dump,
                                 int32_t depth, std::string & text) {
    const HParams & hp = m.hparams;
    if (m.frontend == nullptr)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    const int64_t spt = samples_per_token(hp);
    // padded_clip divides by this value, so it is checked first.
    if (spt < 1) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: samples per audio token not positive");
    const std::vector<float> buffer = padded_clip(samples, n, spt, m.prompt.left_pad, delay);
    const int64_t t_mel = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    if (const transcribe_status st =
            m.frontend->compute(buffer.data(), buffer.size(), s.features, n_mels, n_frames, s.n_threads, 0);
        st != TRANSCRIBE_OK)
        return log_error(st, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
    // encode indexes the features by the model's bin count, so a different count from the frontend
    // must stop here.
    if (n_mels != hp.enc_num_mel_bins)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    s.mel_us = ggml_time_us() - t_mel;
    if (dump) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "frontend.mel");
    }
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;

    RunState r{s, m};
    r.dump = dump;
    const int64_t t_enc = ggml_time_us();
    if (const transcribe_status st = encode(r, n_frames); st != TRANSCRIBE_OK) return st;
    s.encode_us = ggml_time_us() - t_enc;
    if (const transcribe_status st = compute_ada_scales(s, m, delay); st != TRANSCRIBE_OK) return st;

    // The start token, then one pad token for each left-padding and delay position: left 32 and
    // delay 6 give 39.
    r.prompt = 1 + m.prompt.left_pad + delay;
    // At least one audio row must remain after the prompt. This can be tested only now because
    // n_audio comes from the encoder; it also keeps the prefill's audio upload within the rows
    // that exist.
    if (r.prompt >= r.n_audio)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)",
                         r.prompt, r.n_audio);
    if (r.n_audio >= hp.dec_max_position_embeddings)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                         "transcribe_capabilities.max_audio_ms.",
                         r.n_audio + 1, hp.dec_max_position_embeddings);
    const int64_t t_dec = ggml_time_us();
    s.graphs_computed = 0;
    if (const transcribe_status st = prepare_cache(r, depth);
        st != TRANSCRIBE_OK)
        return st;

    std::vector<int32_t> prompt(static_cast<size_t>(r.prompt), m.prompt.pad);
    prompt[0] = m.prompt.bos;
    std::vector<float> logits;
    if (const transcribe_status st =
            run_prefill(r, prompt, false, kPrefillMib, kPrefillSite,
                        "voxtral_realtime run: prefill graph allocation failed \u2014 out of memory.",
                        "voxtral_realtime run: prefill compute failed", logits, nullptr);
        st != TRANSCRIBE_OK)
        return st;
    // The prefill was asked for the last position's logits alone, so their maximum is the token of
    // position `prompt`, which both decode loops expect to find in r.tokens.
    r.tokens.push_back(causal_lm::argmax_first(logits));
    if (const transcribe_status st = new_context(s, kDecodeMib); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = depth == 0 ? decode_greedy(r) : decode_speculative(r, depth); st != TRANSCRIBE_OK)
        return st;
    // Taken before the replay, so dumping does not count as decode time.
    s.decode_us = ggml_time_us() - t_dec;
    if (dump) {
        if (const transcribe_status st = replay(r); st != TRANSCRIBE_OK) return st;
    }

    text = detok_generated(m, r.tokens);
    const Tokenizer & tok = m.tokenizer_;
    // Unlike `text`, this keeps control tokens and outer blanks.
    s.raw_text = tok.decode(r.tokens.data(), static_cast<int32_t>(r.tokens.size()));
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params) {
    Session * s = nullptr;
    const Model * m = nullptr;
    if (const transcribe_status st = audio_lm::open_run(session, samples, n, params, true, s, m); st != TRANSCRIBE_OK)
        return st;
    debug::init();
    std::string text;
    if (const transcribe_status st =
            forward_buffer(*s, *m, samples, n, k_offline_delay, debug::enabled(), speculative_depth(params), text);
        st != TRANSCRIBE_OK)
        return st;
    s->full_text = text;
    s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    const int32_t rate = m->hparams.frontend.mel.sample_rate;
    // The single segment spans the caller's samples, not the padded buffer: 48000 samples at 16000
    // Hz end at 3000 ms. The product is formed in 64 bits so long clips do not overflow.
    segment.t1_ms = rate > 0 ? int64_t{n} * 1000 / rate : 0;
    s->segments.push_back(std::move(segment));
    s->has_result = true;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
