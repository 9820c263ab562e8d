/*
 * Transcribes several utterances at once by decoding them in lock-step over one shared cache.
 * Inputs that fit one window become rows: their features are made in parallel, they are encoded
 * one after another, and each decoder step then feeds one token per row, temperature by
 * temperature. What the batch cannot serve goes to a serial class of single runs: long clips, rows
 * whose features, encoding or language detection fail, and rows that need a second window. Results
 * of both kinds are placed by input index and handed to the session in that order at the end.
 */
#include "arch/whisper/batch.h"

#include "arch/whisper/graphs.h"
#include "arch/whisper/run.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_state.h"
#include "arch/whisper/sampling.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/clip_length.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kCrossCtx = 16 * kMiB;
constexpr size_t kStepCtx = 32 * kMiB;
// Positions in the first step graph, so that short transcripts do not attend over the whole
// context.
constexpr int32_t kFirstWindow = 64;
// Row k's generator when the caller gives no seed: repeatable batches.
constexpr uint32_t kUnseeded = 1463005566u;

using ResultSet = transcribe_session::ResultSet;

// One batched utterance: its place in the input, features, encoder output,
// prompt, generator, and the attempt being decoded.
struct Row {
    // Index into the caller's arrays. Rows that fail are dropped and the others move up, so a
    // row's place in the vector does not tell it.
    int input = 0;
    std::vector<float> features;
    std::vector<float> encoded;
    int32_t frames = 0;  // encoder frames
    int32_t own = 0;     // mel frames of the clip's own samples
    int64_t end_ms = 0;
    int32_t language_id = -1;
    std::string detected;
    std::vector<int32_t> prompt;
    std::mt19937 rng;
    std::vector<float> logits;
    // Measured at the first temperature only; the judgement of later attempts reads the same
    // value.
    float no_speech = 0.0f;
    bool open = true;  // still going through the temperatures
    bool skipped = false;
    // The current attempt.
    std::vector<int32_t> tokens, text;
    double logprob_sum = 0.0;
    // Tokens chosen in this attempt, the end token included: A, B, end gives a count of 3 but two
    // entries in tokens.
    int32_t count = 0;
    int32_t token = 0;
    // The end token was chosen, as opposed to the attempt running into a limit.
    bool ended = false;
    // Still decoding within this attempt, whereas open says whether the row takes part in further
    // attempts.
    bool active = false;
};

// True when the whole call has to go through single runs: one utterance has nothing to share a
// step with, and the other conditions name a decoder setup, device kind, debug mode or request
// that the batched path does not take on. Null params count as automatic timestamps.
bool serial_only(const WhisperSession & s, const WhisperModel & m, int count, const transcribe_run_params * params) {
    const transcribe_whisper_run_ext ext = run_ext_of(params);
    const int32_t request = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
    return count == 1 || !s.use_flash_dec || !uses_step_graph(m.plan.primary_kind) || debug::enabled() ||
           request == TRANSCRIBE_TIMESTAMPS_WORD || (ext.prompt_condition == 1 && !ext.condition_on_prev_tokens);
}

// The rows' decoder: one cache of all rows, one step graph whose cache
// window doubles as the positions grow.
class BatchedDecoder {
public:
    // Keeps references to the run and the rows, so both must outlive it. The rows must also keep
    // their number and order, because the batch size, the masks and the cache go by a row's
    // position.
    BatchedDecoder(Run & r, std::vector<Row> & rows, int32_t t_max)
        : r_(r), s_(r.s), rows_(rows), b_(static_cast<int32_t>(rows.size())), t_max_(t_max) {}

    int32_t window() const { return window_; }

    // Must succeed before the first step. It gets the cache, computes each row's cross-attention
    // keys and values from its encoder output, and only then builds the step graph, whose steps
    // read them from the cache.
    transcribe_status prepare() {
        const WhisperHParams & hp = r_.hp;
        WhisperKvCache & kv = s_.kv;
        // A cache of the same batch size, encoder length and context is kept and zeroed. Marking
        // it empty and not cross-ready stops an earlier batch's contents from counting as this
        // one's.
        if (kv.buffer != nullptr && kv.n_batch == b_ && kv.n_cross == t_max_ && kv.n_ctx == r_.n_ctx) {
            ggml_backend_buffer_clear(kv.buffer.get(), 0);
            kv.n_used = 0;
            kv.cross_ready = false;
        } else {
            kv.free();
            if (!kv_cache_init_batched(kv, r_.m.primary_backend, r_.n_ctx, t_max_, hp.dec_d_model, hp.dec_n_layers, b_,
                                       cache_type(s_, r_.m)))
                return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run_batch: kv_cache_init_batched failed");
        }
        if (!ensure_compute_ctx(s_, kCrossCtx))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run_batch: ensure_compute_ctx (cross_kv) failed");
        const WhisperDecoderGraph g =
            build_cross_kv_graph_batched(s_.graph_ctx.get(), r_.m.weights, hp, kv, t_max_, b_);
        if (g.graph == nullptr)
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run_batch: build_cross_kv_graph_batched failed");
        if (const transcribe_status st = allocate(s_, g.graph, 6, "whisper run_batch: alloc_graph failed (cross_kv)");
            st != TRANSCRIBE_OK)
            return st;
        const size_t d = static_cast<size_t>(hp.dec_d_model), block = d * static_cast<size_t>(t_max_);
        std::vector<float> input(block * rows_.size(), 0.0f);
        // Starts closed; the loop opens each row's real encoder frames, so the zero padding up to
        // t_max is not attended to. With t_max 5, a second row of 3 frames has entries 5 to 7 open
        // and 8 and 9 closed.
        cross_mask_.assign(static_cast<size_t>(t_max_) * rows_.size(), ggml_fp32_to_fp16(-INFINITY));
        for (size_t k = 0; k < rows_.size(); ++k) {
            std::copy(rows_[k].encoded.begin(), rows_[k].encoded.end(), input.begin() + static_cast<ptrdiff_t>(k * block));
            std::fill_n(cross_mask_.begin() + static_cast<ptrdiff_t>(k * static_cast<size_t>(t_max_)), rows_[k].frames,
                        ggml_fp32_to_fp16(0.0f));
        }
        upload(g.encoder_out, input);
        ggml_status status;
        if (!compute(s_, g.graph, status))
            return log_error(TRANSCRIBE_ERR_BACKEND, "whisper run_batch: cross_kv compute failed (%d)",
                             static_cast<int>(status));
        kv.cross_ready = true;
        // With a context of 448 the window goes 64, 128, 256, 448; a context below 64 is used
        // whole from the start.
        window_ = std::min(kFirstWindow, r_.n_ctx);
        return build();
    }

    // A new attempt: no position of any row is filled.
    void restart() { std::fill(mask_.begin(), mask_.end(), ggml_fp32_to_fp16(-INFINITY)); }

    // Every row's next token at position pos (inactive rows feed the end
    // token into rows nobody reads); the active rows' logits after it.
    transcribe_status step(int32_t pos, const std::function<int32_t(const Row &)> & token_of) {
        // Position 64 no longer fits a window of 64, so the window becomes 128. The cache was
        // allocated for n_ctx positions and is left alone; only the graph and the mask are new.
        // The new mask starts closed, which is why positions 0 to pos - 1 are opened again.
        // Callers keep pos below n_ctx, where the doubling ends.
        if (pos >= window_) {
            while (window_ <= pos && window_ < r_.n_ctx) window_ = std::min(window_ * 2, r_.n_ctx);
            if (const transcribe_status st = build(); st != TRANSCRIBE_OK) return st;
            for (int32_t p = 0; p < pos; ++p) open_position(p);
        }
        open_position(pos);
        std::vector<int32_t> tokens(rows_.size()), positions(rows_.size(), pos);
        for (size_t k = 0; k < rows_.size(); ++k) tokens[k] = rows_[k].active ? token_of(rows_[k]) : r_.eot;
        upload(graph_.token_ids, tokens);
        upload(graph_.pos_ids, positions);
        // The same cache slot for each row, which is what lock-step means: no row may be ahead of
        // another.
        upload(graph_.kv_idx, std::vector<int64_t>(rows_.size(), pos));
        upload(graph_.self_mask, mask_);
        // Its contents stay the same between steps, but a rebuilt graph has new input tensors that
        // need them.
        upload(graph_.cross_mask, cross_mask_);
        ggml_status status;
        if (!compute(s_, graph_.graph, status))
            return log_error(TRANSCRIBE_ERR_BACKEND, "whisper run_batch: step compute failed (%d)",
                             static_cast<int>(status));
        const size_t v = static_cast<size_t>(r_.vocab);
        all_logits_.resize(v * rows_.size());
        ggml_backend_tensor_get(graph_.logits, all_logits_.data(), 0, all_logits_.size() * sizeof(float));
        // Rows that have stopped are passed over and keep the logits of their last active step.
        for (size_t k = 0; k < rows_.size(); ++k)
            if (rows_[k].active)
                rows_[k].logits.assign(all_logits_.begin() + static_cast<ptrdiff_t>(k * v),
                                       all_logits_.begin() + static_cast<ptrdiff_t>((k + 1) * v));
        return TRANSCRIBE_OK;
    }

private:
    // Every row's position p is filled, so every row attends to it.
    void open_position(int32_t p) {
        for (size_t k = 0; k < rows_.size(); ++k)
            mask_[k * static_cast<size_t>(window_) + static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    }

    // Makes the step graph for the current window_ and a mask of matching size with all positions
    // closed. The caller has to open those already decoded, as step does after growing.
    transcribe_status build() {
        if (!ensure_compute_ctx(s_, kStepCtx))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run_batch: ensure_compute_ctx (step) failed");
        graph_ = build_step_graph_batched(s_.graph_ctx.get(), r_.m.weights, r_.hp, s_.kv, window_, t_max_, b_,
                                          s_.use_flash_dec);
        if (graph_.graph == nullptr || graph_.logits == nullptr)
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run_batch: build_step_graph_batched failed");
        if (const transcribe_status st = allocate(s_, graph_.graph, 7, "whisper run_batch: alloc_graph failed (step)");
            st != TRANSCRIBE_OK)
            return st;
        mask_.assign(static_cast<size_t>(window_) * rows_.size(), ggml_fp32_to_fp16(-INFINITY));
        return TRANSCRIBE_OK;
    }

    Run & r_;
    WhisperSession & s_;
    std::vector<Row> & rows_;
    int32_t b_;
    int32_t t_max_;
    // After prepare it only grows, so a later temperature starts with the window an earlier one
    // reached.
    int32_t window_ = 0;
    WhisperStepGraph graph_;
    // Row by row, window_ entries each: with a window of 64, position 5 of row 2 is entry 2 * 64 +
    // 5 = 133. A change of window_ moves the entries, so the mask is rebuilt along with the graph.
    std::vector<ggml_fp16_t> mask_;
    // Laid out like mask_, with t_max_ entries per row; filled once in prepare.
    std::vector<ggml_fp16_t> cross_mask_;
    // A member so that steps after the first reuse its memory.
    std::vector<float> all_logits_;
};

// One temperature for every open row, in lock-step from the prompt, with
// the single run's limits: the context, and kMaxPasses tokens after the first.
transcribe_status attempt_rows(Run & r, BatchedDecoder & dec, std::vector<Row> & rows, float t, bool first_tier,
                               size_t start_index) {
    for (Row & row : rows) {
        row.active = row.open;
        row.tokens.clear();
        row.text.clear();
        row.logprob_sum = 0.0;
        row.count = 0;
        row.ended = false;
    }
    dec.restart();
    // Lock-step needs prompts of equal length, so the first row's stands for all. decode_rows
    // builds them from the same run settings with only the language id changed.
    const auto prompt_length = static_cast<int32_t>(rows.front().prompt.size());
    const int32_t nt = r.hp.no_timestamps_token_id;
    for (int32_t p = 0; p < prompt_length; ++p) {
        if (r.s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (const transcribe_status st =
                dec.step(p, [p](const Row & row) { return row.prompt[static_cast<size_t>(p)]; });
            st != TRANSCRIBE_OK)
            return st;
        // The logits after the prompt token at start_index give the no-speech probability, whose
        // id is the one just below the no-timestamps token. The bounds keep nt - 1 inside 0 to
        // vocab - 1.
        if (first_tier && static_cast<size_t>(p) == start_index && nt >= 1 && r.vocab >= nt)
            for (Row & row : rows)
                if (row.active) row.no_speech = no_speech_probability(row.logits, nt - 1);
    }
    for (Row & row : rows) {
        if (!row.active) continue;
        // The first token comes from the logits after the last prompt position, so no extra
        // decoder step is needed for it.
        row.token = choose(r, row.logits, row.rng, row.tokens, t, true, row.logprob_sum, true);
        row.count = 1;
    }
    int32_t pos = prompt_length;
    for (int done = 0;;) {
        bool any = false;
        for (Row & row : rows) {
            if (!row.active) continue;
            // The end token is not stored, but count and the log-probability sum already include
            // it.
            if (row.token == r.eot) {
                row.ended = true;
                row.active = false;
                continue;
            }
            row.tokens.push_back(row.token);
            if (text_token(r, row.token)) row.text.push_back(row.token);
            // The token is stored before this test: when the context is full it still belongs to
            // the text, there is just no position left to feed it at.
            if (pos >= r.n_ctx) row.active = false;
            any = any || row.active;
        }
        if (!any) return TRANSCRIBE_OK;
        if (r.s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (const transcribe_status st = dec.step(pos, [](const Row & row) { return row.token; }); st != TRANSCRIBE_OK)
            return st;
        ++pos;
        ++done;
        for (Row & row : rows) {
            if (!row.active) continue;
            row.token = choose(r, row.logits, row.rng, row.tokens, t, false, row.logprob_sum, false);
            ++row.count;
        }
        // The limit stops all rows together; those still active here keep ended false, and judge
        // is told so.
        if (done == kMaxPasses) return TRANSCRIBE_OK;
    }
}

// Each row's features on a worker of its own with one front-end thread; 0
// where they failed.
std::vector<uint8_t> row_features(const WhisperSession & s, const WhisperModel & m, const float * const * samples,
                                  const int * n, std::vector<Row> & rows) {
    // Bytes, not vector<bool>: workers write neighbouring entries at the same time, and packed
    // bits would share a word.
    std::vector<uint8_t> featured(rows.size(), 0);
    // A session without a thread count asks for 8.
    const int threads = default_n_threads(s.n_threads < 1 ? 8 : s.n_threads);
    parallel_for_all(static_cast<int>(rows.size()), threads, [&](int k) {
        Row & row = rows[static_cast<size_t>(k)];
        int frames = 0;
        featured[static_cast<size_t>(k)] =
            utterance_features(m, samples[row.input], n[row.input], 1, row.features, frames) == TRANSCRIBE_OK;
        row.own = clip_frames(m.hparams, n[row.input], std::max(frames, 1));
        row.end_ms = clip_ms(n[row.input], m.caps.sample_rate);
        // A failed row is reported through featured, not through this value, so it does not count
        // against the others.
        return true;
    });
    return featured;
}

// Each featured row encoded in turn, its output kept on the host, its
// language detected when none was given; a row that fails any of it goes
// to the serial class. t_max: the longest encoder output.
transcribe_status encode_rows(Run & r, std::vector<Row> & rows, const std::vector<uint8_t> & featured,
                              std::vector<int> & serial, int32_t & t_max, int & encoders) {
    WhisperSession & s = r.s;
    // Saved because detection overwrites r.language_id for each row.
    const int32_t given_language = r.language_id;
    std::vector<Row> encoded;
    for (size_t k = 0; k < rows.size(); ++k) {
        Row & row = rows[k];
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        int n_audio = 0;
        // Evaluated left to right: the encoder runs only on rows with features, and n_audio is
        // looked at only after a run that succeeded.
        bool ok = featured[k] != 0 &&
                  run_whisper_encoder_on_window(s, r.m, row.features.data(), r.hp.num_mel_bins,
                                                window_frames_of(r.hp), false, n_audio) == TRANSCRIBE_OK &&
                  n_audio >= 1;
        // Counts encoder runs started, including those that fail; used for the debug line.
        encoders += featured[k] != 0 ? 1 : 0;
        if (ok) {
            row.frames = n_audio;
            // Copied to the host because the session has a single encoder output, which the next
            // row's run takes over.
            row.encoded.resize(static_cast<size_t>(ggml_nelements(s.enc_out.tensor)));
            ggml_backend_tensor_get(s.enc_out.tensor, row.encoded.data(), 0, row.encoded.size() * sizeof(float));
            row.language_id = given_language;
            if (r.capable && given_language < 0 && !r.m.language_codes.empty()) {
                // Cleared so that neither the previous row's language nor its name can pass for
                // this row's.
                r.language_id = -1;
                s.detected_language.clear();
                ok = detect_language(r, n_audio) == TRANSCRIBE_OK;
                row.language_id = r.language_id;
                row.detected = s.detected_language;
            }
            // A capable model's prompt needs a language id, so a row left without one cannot be
            // batched.
            ok = ok && (!r.capable || row.language_id >= 0);
        }
        if (!ok) {
            serial.push_back(row.input);
            continue;
        }
        // Reached only by rows that stay, so a dropped row does not widen the padding of the
        // others.
        t_max = std::max(t_max, row.frames);
        row.features.clear();
        encoded.push_back(std::move(row));
    }
    // From here on row k is no longer input k; Row::input keeps the link.
    rows = std::move(encoded);
    return TRANSCRIBE_OK;
}

struct Decoding {
    int tiers = 0;  // temperatures decoded
    int32_t window = 0;
    size_t prompt_length = 0;
};

// Every row through the temperatures until it is accepted, skipped or out of them.
transcribe_status decode_rows(Run & r, std::vector<Row> & rows, int32_t t_max, size_t start_index, Decoding & out) {
    const uint32_t seed = r.ext.seed;
    for (size_t k = 0; k < rows.size(); ++k) {
        Row & row = rows[k];
        // window_prompt reads the language from the run, so it is set to this row's before the
        // call.
        r.language_id = row.language_id;
        row.prompt = window_prompt(r, true, start_index);
        // Each row draws from a generator of its own: seed 7 gives rows 0, 1 and 2 the seeds 7, 8
        // and 9. k is the place among the rows left after encoding, not the input index.
        row.rng.seed((seed != 0 ? seed : kUnseeded) + static_cast<uint32_t>(k));
    }
    // Needs at least one row; whisper_run_batch does not call this with none.
    out.prompt_length = rows.front().prompt.size();
    BatchedDecoder dec(r, rows, t_max);
    if (const transcribe_status st = dec.prepare(); st != TRANSCRIBE_OK) return st;
    for (size_t i = 0; i < r.schedule.size(); ++i) {
        // Ends early once no row is open, so a batch accepted at the first temperature costs one
        // pass over the schedule.
        if (std::none_of(rows.begin(), rows.end(), [](const Row & row) { return row.open; })) break;
        ++out.tiers;
        if (const transcribe_status st = attempt_rows(r, dec, rows, r.schedule[i], i == 0, start_index);
            st != TRANSCRIBE_OK)
            return st;
        const bool last = i + 1 == r.schedule.size();
        for (Row & row : rows) {
            if (!row.open) continue;
            const Judgement j = judge(r, row.tokens, row.ended, row.logprob_sum, row.count, row.no_speech);
            // An accepted row is done. At the last temperature a row closes whatever the verdict,
            // and that attempt stands unless it is skipped.
            row.open = !j.accepted && !last;
            row.skipped = j.skipped;
            // A skipped row counts as silence: its tokens go, but it still yields a result, an
            // empty one.
            if (j.skipped) {
                row.tokens.clear();
                row.text.clear();
            }
        }
    }
    out.window = dec.window();
    return TRANSCRIBE_OK;
}

// Microseconds per row: each stage's time divided evenly, since rows decoded together have no time
// of their own.
struct Shares {
    int64_t mel_us, encode_us, decode_us;
};

// The rows' results at their inputs' places; a row whose decode ended on a
// closed timestamp pair inside its clip goes to the serial class, since the
// single run would decode a second window from there. The rows kept.
int finish_rows(Run & r, const std::vector<Row> & rows, const Shares & shares,
                std::vector<std::optional<ResultSet>> & results, std::vector<int> & serial) {
    WhisperSession & s = r.s;
    int kept = 0;
    for (const Row & row : rows) {
        WhisperSegmentResult cut =
            whisper_retrieve_segment(row.tokens, r.m.tokenizer_, 0, row.own, r.want_ts, r.ts_begin, r.vocab);
        // With 1000 own frames, an advance of 600 leaves 400 to decode and sends the clip to a
        // single run, while an advance of 0 or 1000 keeps the row. A skipped row is kept whatever
        // the advance.
        if (!row.skipped && cut.seek_advance > 0 && cut.seek_advance < row.own) {
            serial.push_back(row.input);
            continue;
        }
        keep_within(cut.segments, row.end_ms);
        // The session's result fields serve as scratch space: cleared, filled for this row, then
        // captured as a set. Clearing first keeps the previous row's text out.
        s.clear_result();
        s.segments = cut.segments;
        store_texts(r, row.text, row.tokens);
        s.detected_language = row.detected;
        ResultSet set = s.capture_result(TRANSCRIBE_OK);
        // The timings are written over the captured ones, because the session does not time rows
        // one by one.
        set.mel_us = shares.mel_us;
        set.encode_us = shares.encode_us;
        set.decode_us = shares.decode_us;
        results[static_cast<size_t>(row.input)] = std::move(set);
        ++kept;
    }
    // Leaves no trace of the last row in the session's own result fields.
    s.clear_result();
    return kept;
}

// Serial runs of the given utterances, their results at their positions.
transcribe_status run_serial_rest(WhisperSession & s, const float * const * samples, const int * n,
                                  const std::vector<int> & which, const transcribe_run_params * params,
                                  std::vector<std::optional<ResultSet>> & results) {
    std::vector<const float *> pcm;
    std::vector<int32_t> counts;
    for (int i : which) {
        pcm.push_back(samples[i]);
        counts.push_back(n[i]);
    }
    // The serial runner appends to s.results, so the new entries are those from this index on.
    const size_t before = s.results.size();
    const transcribe_status status =
        run_batch_serial(s, pcm.data(), counts.data(), static_cast<int>(which.size()),
                         [&](const float * p, int count) { return whisper_run(&s, p, count, params); });
    // With which = {1, 4} and before = 2, entry 2 moves to position 1 and entry 3 to position 4.
    // The runner may have stopped early, so the loop goes by what was appended, not by the size of
    // which.
    for (size_t k = before; k < s.results.size(); ++k)
        results[static_cast<size_t>(which[k - before])] = std::move(s.results[k]);
    // Drops the moved-from entries; whisper_run_batch appends all results itself, in input order.
    s.results.resize(before);
    return status;
}

}  // namespace

transcribe_status whisper_run_batch_serial(transcribe_session * base, const float * const * samples, const int * n,
                                           int count, const transcribe_run_params * params) {
    auto * s = dynamic_cast<WhisperSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return run_batch_serial(*s, samples, n, count,
                            [&](const float * p, int size) { return whisper_run(s, p, size, params); });
}

transcribe_status whisper_run_batch(transcribe_session * base, const float * const * samples, const int * n, int count,
                                    const transcribe_run_params * params) {
    // A null session ends here too, since dynamic_cast turns a null pointer into null.
    auto * s = dynamic_cast<WhisperSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const WhisperModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // No run entry stands in front of a batch: refuse what a single run would, before any audio.
    if (const transcribe_status st = whisper_run_validate(s, params); st != TRANSCRIBE_OK) return st;
    debug::init();
    if (serial_only(*s, *m, count, params)) return whisper_run_batch_serial(s, samples, n, count, params);

    // The rows read no transcript prefix: it neither leads their tokens nor turns timestamps off.
    transcribe_run_params shared;
    transcribe_run_params_init(&shared);
    if (params != nullptr) shared = *params;
    // shared is a copy, so the caller's prefix survives for the single runs below, which get the
    // original params. The run keeps a pointer to shared, which therefore has to live as long as
    // r.
    shared.prefix = nullptr;
    Run r{*m, *s, &shared};
    size_t start_index = 0;
    // The prompt must leave room for at least one token: in a context of 448 a prompt of 447 is
    // batched and one of 448 is not. This also keeps the prompt steps within the cache.
    if (task_and_language(r) != TRANSCRIBE_OK || options_and_prompts(r) != TRANSCRIBE_OK ||
        static_cast<int64_t>(window_prompt(r, true, start_index).size()) >= r.n_ctx)
        return whisper_run_batch_serial(s, samples, n, count, params);

    const auto inputs = static_cast<size_t>(count);
    std::vector<std::optional<ResultSet>> results(inputs);
    std::vector<int> serial;
    std::vector<Row> rows;
    const int window_samples = window_samples_of(r.hp);
    for (int i = 0; i < count; ++i) {
        if (samples[i] == nullptr || n[i] < 1) {
            // A bad input gets a failed result of its own and does not stop the others.
            results[static_cast<size_t>(i)] = ResultSet{.status = TRANSCRIBE_ERR_INVALID_ARGUMENT};
        } else if (n[i] > window_samples) {
            // Longer than one window, so it needs the single run's loop over windows.
            serial.push_back(i);
        } else {
            rows.emplace_back().input = i;
        }
    }

    const int64_t t_mel = ggml_time_us();
    const std::vector<uint8_t> featured = row_features(*s, *m, samples, n, rows);
    const int64_t mel_us = ggml_time_us() - t_mel;

    const int64_t t_enc = ggml_time_us();
    int encoders = 0;
    int32_t t_max = 0;
    if (const transcribe_status st = encode_rows(r, rows, featured, serial, t_max, encoders); st != TRANSCRIBE_OK)
        return st;
    const int64_t enc_us = ggml_time_us() - t_enc;

    const int64_t t_decode = ggml_time_us();
    Decoding decoding;
    int kept = 0;
    // All inputs may have been bad, too long or dropped while encoding, and the decoder needs at
    // least one row.
    if (!rows.empty()) {
        if (const transcribe_status st = decode_rows(r, rows, t_max, start_index, decoding); st != TRANSCRIBE_OK)
            return st;
        // Taken before finish_rows sends rows away: the share is over all rows decoded, so 4 rows
        // and 1000 us of decoding make 250 us each, even if one of them is then run again alone.
        const auto share = static_cast<int64_t>(rows.size());
        // Stops before the results are built; decode_us further down covers that work too and only
        // goes to the debug line.
        const int64_t rows_us = ggml_time_us() - t_decode;
        kept = finish_rows(r, rows, {mel_us / share, enc_us / share, rows_us / share}, results, serial);
    }
    const int64_t decode_us = ggml_time_us() - t_decode;

    // Long clips, failed rows and second-window rows were added at different stages, so the
    // indices are out of order until sorted.
    std::sort(serial.begin(), serial.end());
    transcribe_status status = TRANSCRIBE_OK;
    if (!serial.empty()) status = run_serial_rest(*s, samples, n, serial, params, results);
    for (std::optional<ResultSet> & set : results)
        if (set) s->results.push_back(std::move(*set));

    if (env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                count, kept, static_cast<int>(serial.size()), decoding.tiers, r.want_ts ? 1 : 0, t_max,
                decoding.window, r.n_ctx, static_cast<int>(decoding.prompt_length), static_cast<double>(mel_us) / 1e3, static_cast<double>(enc_us) / 1e3,
                encoders, static_cast<double>(decode_us) / 1e3);
    return status;
}

}  // namespace transcribe::whisper
