/*
 * Transcribes raw samples with an encoder-decoder, one clip at a time or as a batch decoded
 * together. A single run encodes the clip, readies the key/value cache for its frame count, fills
 * the cross-attention part once, then feeds tokens back one by one until the end token, a
 * repetition or the position cap. The stages share the session's graph context, scheduler and
 * cache, so their order is fixed, and a new stage replaces the graph of the one before. After the
 * first token, either one step graph is reused or a graph is built for each step, depending on the
 * backend and on debug dumping.
 */
#include "arch/moonshine/run.h"

#include "arch/moonshine/moonshine.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/moonshine/batch.h"
#include "blocks/moonshine/graphs.h"
#include "blocks/repetition_guard.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace transcribe::moonshine {
namespace {

constexpr const char * kName = "moonshine";
constexpr size_t kMiB = size_t{1} << 20;
// One scheduler capacity is used for the encoder, cross-attention and decoder graphs alike, so it
// must cover the largest of them.
constexpr int kSchedNodes = 16384;

// The cache size of the reusable step graphs: the smallest power of two from 64 up covering the budget.
int32_t step_cache_size(int32_t budget) {
    // Counted in 64 bits, because doubling past 2^30 would overflow an int32_t; the result is then
    // capped at INT32_MAX. A budget of 200 gives 256, exactly 64 gives 64, and zero or less also
    // gives 64.
    int64_t n = 64;
    while (n < budget) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

int32_t cache_type(const MoonshineSession & s) {
    // Any precision other than F16 gets a 32-bit cache.
    return s.precision == TRANSCRIBE_PRECISION_F16 ? causal_lm::KV_F16 : causal_lm::KV_F32;
}

// Passing the address of a parameter works because ggml_backend_tensor_set has copied the bytes by
// the time it returns.
void set_i32(ggml_tensor * t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

bool compute(MoonshineSession & s, ggml_cgraph * graph) {
    // The thread count is applied before each compute, so a change to s.n_threads takes effect at
    // the next graph.
    configure_sched_n_threads(s.sched, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// A fresh compute context and the scheduler ready for a new graph: 0, or 7/8 logged.
transcribe_status stage_context(MoonshineSession & s, const MoonshineModel & m, size_t bytes, const char * oom) {
    // Replaces the context of the previous graph, so tensor handles from an earlier stage must not
    // be used after this call. Results needed later have to be on the host or in the cache by
    // then.
    if (!fresh_graph_context(s, bytes)) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", oom);
    if (!ready_scheduler(s, m.plan.backends, kSchedNodes))
        return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine run: ggml_backend_sched_new failed");
    return TRANSCRIBE_OK;
}

// The texts of an encoder pass: a single run logs every failure, a batch member only its memory ones.
struct EncodeTexts {
    const char * context;
    const char * allocation;
    const char * compute;  // NULL: no message
};
constexpr EncodeTexts kRunTexts = {"moonshine run: compute context allocation failed (encoder) — out of memory.",
                                   "moonshine run: encoder graph allocation failed — out of memory.",
                                   "moonshine run: encoder compute failed"};
constexpr EncodeTexts kBatchTexts = {"moonshine encode: compute context allocation failed — out of memory.",
                                     "moonshine encode: encoder graph allocation failed — out of memory.", nullptr};

// Encodes the samples into `out` (d x frames floats).
transcribe_status encode(MoonshineSession & s, const MoonshineModel & m, const float * pcm, int n,
                         const EncodeTexts & texts, std::vector<float> & out, int32_t & frames) {
    // The minimum was worked out from the stem at load time, so a clip that passes gives at least
    // one encoder frame.
    if (n < m.caps.min_samples)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "moonshine run: audio too short — %d samples, the encoder's stem needs at least %d", n,
                         m.caps.min_samples);
    if (const transcribe_status st = stage_context(s, m, 8 * kMiB, texts.context); st != TRANSCRIBE_OK) return st;
    const MoonshineEncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, m.hparams, n, s.flash_attn_enc);
    if (g.graph == nullptr || g.out == nullptr || g.audio == nullptr || g.pos_ids == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Input tensors have no memory until the scheduler has allocated the graph, so the uploads
    // must come after this.
    if (!alloc_sched_graph(s.sched, g.graph, kName, 0, n))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", texts.allocation);
    ggml_backend_tensor_set(g.audio, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(g.n_enc_frames));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (!compute(s, g.graph)) {
        if (texts.compute != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s", texts.compute);
        return TRANSCRIBE_ERR_BACKEND;
    }
    dump_stages(g.dumped);
    // Copied to the host because the next stage replaces this graph. The two outputs are written
    // only on success, so a failed batch member keeps the frame count of 0 it was given.
    out.resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    frames = g.n_enc_frames;
    return TRANSCRIBE_OK;
}

// The one-stream cache for the session's encoder output: kept when it has
// that many frames, else made anew.
transcribe_status ready_cache(MoonshineSession & s, const MoonshineModel & m) {
    // The cross-attention part is sized by the encoder's frame count, so only a clip of equal
    // length can take over the allocation. Its contents belong to the previous clip: the used
    // count goes back to 0 and the cross part is marked as not filled. A batch decodes through the
    // same s.kv, so a cache left with several streams is replaced here.
    if (!s.kv.empty() && s.kv.n_streams() == 1 && s.kv.n_cross() == s.n_enc_frames) {
        s.kv.set_used(0);
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    s.kv.free();
    const MoonshineHParams & hp = m.hparams;
    const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    if (!kv_cache_init(s.kv, m.plan.primary, n_ctx, s.n_enc_frames, hp.dec_d_model, hp.dec_n_layers, cache_type(s)))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_OK;
}

// Runs once per clip, after ready_cache, and leaves the decoder's cross-attention keys and values
// in the cache, where the decoding steps read them without needing the encoder output again.
transcribe_status fill_cross(MoonshineSession & s, const MoonshineModel & m) {
    if (const transcribe_status st =
            stage_context(s, m, 4 * kMiB, "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    const MoonshineCrossKvGraph g = build_cross_kv_graph(s.graph_ctx.get(), m.weights, m.hparams, s.kv, s.n_enc_frames);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 1, s.n_enc_frames))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: cross_kv graph allocation failed — out of memory.");
    // The byte count comes from the vector, so s.enc_out and s.n_enc_frames must stem from the
    // same encode call.
    ggml_backend_tensor_set(g.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine run: cross_kv compute failed");
    // Set only after the compute succeeded, so a failed fill is not taken for a finished one.
    s.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// The first index of the largest value.
int32_t first_argmax(const std::vector<float> & row) {
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// One token through a graph built for it at the cache's next position.
transcribe_status decode_step(MoonshineSession & s, const MoonshineModel & m, bool first, int32_t token,
                              const char * dump_name, int32_t & next) {
    if (const transcribe_status st =
            stage_context(s, m, 4 * kMiB, "moonshine run: compute context allocation failed (step) — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    // The number of cached tokens is also the position of the new one: with 3 tokens in rows 0 to
    // 2, this token gets position 3.
    const int32_t n_past = s.kv.n_past;
    const MoonshineDecoderGraph g = build_decoder_graph_kv(s.graph_ctx.get(), m.weights, m.hparams, s.kv, 1, n_past,
                                                           s.n_enc_frames, !first, s.flash_attn_dec);
    // The graph's own argmax is required only after the first step; the first step picks from the
    // full row of scores on the host.
    if (g.graph == nullptr || g.out == nullptr || (!first && g.argmax == nullptr)) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 2, n_past))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
    set_i32(g.token_ids, token);
    set_i32(g.pos_ids, n_past);
    if (!compute(s, g.graph))
        return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine run: decoder compute failed (n_past=%d)", n_past);
    if (first) dump_stages(g.dumped);
    if (dump_name != nullptr) debug::dump_tensor(dump_name, g.out, "decoder");
    if (first) {
        std::vector<float> row(static_cast<size_t>(g.out->ne[0]));
        ggml_backend_tensor_get(g.out, row.data(), 0, row.size() * sizeof(float));
        next = first_argmax(row);
    } else {
        // One id is read back instead of a whole vocabulary row. ggml's argmax yields 32-bit
        // integers, which matches the size of next.
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    }
    // The count moves on only after a successful compute, so a failed step does not claim a cache
    // row.
    s.kv.set_used(n_past + 1);
    return TRANSCRIBE_OK;
}

// Appends a decoded token; true when decoding must end (the end token or a repeat).
bool take(MoonshineSession & s, int32_t token, int32_t eos, std::vector<int32_t> & tokens) {
    // The end token stops decoding and is not stored, so it never reaches the tokenizer.
    if (token == eos) return true;
    tokens.push_back(token);
    if (!stop_on_repetition(tokens, "moonshine run", TRANSCRIBE_LOG_WARN)) return false;
    // Both flags are raised, but run tests repetition_stopped first: it skips the position-cap
    // warning and returns the repetition status, not the truncated one.
    s.repetition_stopped = s.truncated = true;
    return true;
}

// Decoding after the first token with a graph built for every step.
transcribe_status decode_rebuilt(MoonshineSession & s, const MoonshineModel & m, int32_t & last,
                                 std::vector<int32_t> & tokens) {
    const MoonshineHParams & hp = m.hparams;
    // The first step has already filled row 0, so n_past starts at 1. With a cap of 4 the loop
    // makes passes at 1, 2 and 3, which with the first token gives at most four. If the first
    // token was the end token, no pass is made.
    while (last != hp.eos_token_id && s.kv.n_past < hp.max_position_embeddings) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Read before the step, so the dump holds the scores of the step that fills cache row 20.
        const char * dump_name = s.kv.n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
        // The variable last is both the token fed in and the place for the next one; the token is
        // passed by value, so writing the result cannot disturb the input.
        if (const transcribe_status st = decode_step(s, m, false, last, dump_name, last); st != TRANSCRIBE_OK) return st;
        if (take(s, last, hp.eos_token_id, tokens)) break;
    }
    return TRANSCRIBE_OK;
}

// Decoding after the first token through one step graph that writes its cache row by index.
transcribe_status decode_reused(MoonshineSession & s, const MoonshineModel & m, int32_t & last,
                                std::vector<int32_t> & tokens) {
    const MoonshineHParams & hp = m.hparams;
    // The graph must not span more rows than the cache holds. A limit of 200 rounds up to 256, and
    // a cache of 200 rows cuts it back to 200.
    const int32_t max_n_kv = std::min(step_cache_size(hp.max_position_embeddings), s.kv.n_ctx());
    if (const transcribe_status st =
            stage_context(s, m, 8 * kMiB, "moonshine run: compute context allocation failed (step) — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    const MoonshineStepGraph g =
        build_step_graph(s.graph_ctx.get(), m.weights, hp, s.kv, max_n_kv, s.n_enc_frames, s.flash_attn_dec);
    if (g.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "moonshine run: build_step_graph failed");
    // Allocated once: the graph keeps its shape for the whole loop, and the passes differ only in
    // the values written to its inputs.
    if (!alloc_sched_graph(s.sched, g.graph, kName, 3, max_n_kv))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
    // One entry per cache row, where negative infinity hides the row from attention and 0 shows
    // it. With 4 rows and one cached token the mask starts as 0, -inf, -inf, -inf.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), std::min(s.kv.n_past, max_n_kv), ggml_fp32_to_fp16(0.0f));
    while (last != hp.eos_token_id && s.kv.n_past < hp.max_position_embeddings) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t n_past = s.kv.n_past;
        // Keeps the row index inside the mask and the cache when the cache is smaller than the
        // position cap. The end token has not been seen at this point, so run reports the output
        // as truncated.
        if (n_past >= max_n_kv) {
            log_msg(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
            break;
        }
        set_i32(g.token_id, last);
        set_i32(g.pos_id, n_past);
        // The index is sent as 64 bits, so n_past is widened first; copying eight bytes from an
        // int32_t would read past it.
        const int64_t row = n_past;
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        // Opened before the compute, because a token also attends to its own row. Rows opened by
        // earlier passes stay open, so the visible part grows by one each time.
        mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph))
            return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine run: step compute failed (n_past=%d)", n_past);
        s.kv.set_used(n_past + 1);
        ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
        if (take(s, last, hp.eos_token_id, tokens)) break;
    }
    return TRANSCRIBE_OK;
}

std::string without_leading_space(const std::string & text) {
    return !text.empty() && text[0] == ' ' ? text.substr(1) : text;
}

// The decoded ids as the session's one plain-text segment (nothing for no ids).
void set_result(MoonshineSession & s, const Tokenizer & tokenizer, const std::vector<int32_t> & tokens) {
    // Leaves has_result and the texts untouched, so a clip whose first token is the end token ends
    // without a result.
    if (tokens.empty()) return;
    s.raw_text = tokenizer.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.full_text = without_leading_space(s.raw_text);
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    // Appends, so the single run depends on clear_result having been called before for there to be
    // just one segment.
    s.segments.push_back(std::move(segment));
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
}

const MoonshineModel * usable_model(const transcribe_session & s) {
    // Gives null for a model of another family, for a session without a model and for a model
    // whose plan lists no backends, so callers need one test.
    const auto * m = dynamic_cast<const MoonshineModel *>(s.model);
    return m != nullptr && !m->plan.backends.empty() ? m : nullptr;
}

// Debug dumping forces one clip at a time, because the per-step dumps are made in decode_step,
// which the shared batch graph does not go through.
bool serial_only(const MoonshineModel & m) { return !uses_step_graph(m.plan.primary_kind) || debug::enabled(); }

// The batch decoded together: every utterance encoded in turn, one cache of
// all streams, one step graph for them all.
transcribe_status run_batch_together(MoonshineSession & s, const MoonshineModel & m, const float * const * samples,
                                     const int * n, int count) {
    const MoonshineHParams & hp = m.hparams;
    const auto streams = static_cast<size_t>(count);
    BatchFrames in;
    in.frames.resize(streams);
    in.n_frames.assign(streams, 0);
    in.valid.assign(streams, 0);
    int64_t encode_us = 0;
    for (size_t i = 0; i < streams; ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // A null or empty clip, or one that fails to encode, keeps valid at 0 while the others go
        // on. Only an abort ends the whole batch here.
        if (samples[i] == nullptr || n[i] <= 0) continue;
        const int64_t t0 = ggml_time_us();
        if (encode(s, m, samples[i], n[i], kBatchTexts, in.frames[i], in.n_frames[i]) != TRANSCRIBE_OK) continue;
        encode_us += ggml_time_us() - t0;
        in.valid[i] = 1;
        // The longest encoder output among the clips that succeeded: frame counts 40, 0 (failed)
        // and 65 give 65.
        in.t_max = std::max(in.t_max, in.n_frames[i]);
    }
    s.results.clear();
    const auto n_valid = static_cast<int64_t>(std::count(in.valid.begin(), in.valid.end(), 1));
    // With nothing to decode, the failure is reported once per clip in the results, and the call
    // itself still succeeds.
    if (n_valid == 0) {
        for (size_t i = 0; i < streams; ++i) s.results.push_back({.status = TRANSCRIBE_ERR_INVALID_ARGUMENT});
        return TRANSCRIBE_OK;
    }

    const int32_t budget = hp.max_position_embeddings;
    const int32_t max_n_kv = step_cache_size(budget);
    // The decoder works on the session's own cache and gets a callback for staging contexts, so
    // its graphs use the same scheduler and backends as the encoder's.
    const BatchDecoder decoder{s, s.kv, m.plan.primary, cache_type(s),
                               [&](size_t bytes, const char * oom) { return stage_context(s, m, bytes, oom); }};
    BatchOutcome out;
    if (const transcribe_status st = decode_batch_together(decoder, decoder_view(m.weights, hp), {max_n_kv, max_n_kv, budget},
                                                           hp.decoder_start_token_id, hp.eos_token_id, in, out);
        st != TRANSCRIBE_OK)
        return st;

    // Counts the clips cut off by the cap or by repetition. One is enough to mark the session as
    // truncated, and the warning gives the count.
    const auto flagged = static_cast<int>(std::count_if(out.reasons.begin(), out.reasons.end(), [](uint8_t r) {
        return r == STOP_BUDGET || r == STOP_REPETITION;
    }));
    if (flagged > 0) {
        s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or began "
                "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for "
                "short utterances. See transcribe_capabilities.max_audio_ms.",
                flagged, count, budget);
    }
    // The statuses handed over are preset to the same error that the branch without any encoded
    // clip reports.
    push_batch_results(s, in, out, std::vector<transcribe_status>(streams, TRANSCRIBE_ERR_INVALID_ARGUMENT), encode_us,
                       [&](const std::vector<int32_t> & tokens) { set_result(s, m.tokenizer_, tokens); });
    if (env::str("TRANSCRIBE_PERF_DEBUG") != nullptr)
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                count, in.t_max, max_n_kv, static_cast<double>(encode_us) / 1000.0, static_cast<int>(n_valid),
                static_cast<double>(out.decode_us) / 1000.0);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session * base, const float * samples, int n, const transcribe_run_params *) {
    auto * s = dynamic_cast<MoonshineSession *>(base);
    if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Tested before the session is cleared, so an abort seen here leaves the previous result in
    // place.
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    s->clear_result();
    // Zeroed up front so that an early return does not leave the times of the previous run. No
    // later step here sets mel_us, since the encoder reads samples directly.
    s->mel_us = s->encode_us = s->decode_us = 0;
    const MoonshineHParams & hp = m->hparams;
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = encode(*s, *m, samples, n, kRunTexts, s->enc_out, s->n_enc_frames);
        st != TRANSCRIBE_OK)
        return st;
    // Needs the frame count that encode has just stored, and fill_cross in turn needs the cache
    // made here.
    if (const transcribe_status st = ready_cache(*s, *m); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = fill_cross(*s, *m); st != TRANSCRIBE_OK) return st;
    s->encode_us = ggml_time_us() - t0;

    const int64_t t_decode = ggml_time_us();
    std::vector<int32_t> tokens;
    int32_t last = 0;
    // The first token always goes through a graph of its own, on either path below; it fills cache
    // row 0 and gives the loops their starting token.
    if (const transcribe_status st = decode_step(*s, *m, true, hp.decoder_start_token_id, nullptr, last);
        st != TRANSCRIBE_OK)
        return st;
    if (last != hp.eos_token_id) tokens.push_back(last);
    // The rebuilt path is also taken while dumping, since that is where the scores of single steps
    // are dumped.
    const bool reuse = uses_step_graph(m->plan.primary_kind) && !debug::enabled();
    if (const transcribe_status st = reuse ? decode_reused(*s, *m, last, tokens) : decode_rebuilt(*s, *m, last, tokens);
        st != TRANSCRIBE_OK)
        return st;
    // Reached when decoding ran out of positions: neither the end token nor a repetition stopped
    // it.
    if (!s->repetition_stopped && last != hp.eos_token_id) {
        s->truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), hp.max_position_embeddings);
        // Done before set_result, so that whatever it changes in the tokens also shows in the
        // text.
        trim_repetition_at_budget_stop(tokens, "moonshine run", TRANSCRIBE_LOG_WARN);
    }
    s->decode_us = ggml_time_us() - t_decode;
    set_result(*s, m->tokenizer_, tokens);
    // The text decoded so far is already stored in the session when either of these error statuses
    // is returned.
    if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * base, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<MoonshineSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    // A lone clip gains nothing from shared decoding and takes the single path, where run makes
    // its own checks on the clip.
    if (count == 1 || serial_only(*m))
        return run_batch_serial(*s, samples, n, count, [&](const float * pcm, int len) { return run(s, pcm, len, params); });
    return run_batch_together(*s, *m, samples, n, count);
}

}  // namespace transcribe::moonshine
