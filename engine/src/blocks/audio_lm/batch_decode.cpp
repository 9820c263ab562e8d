/*
 * Decodes several prompts together, greedily, on a cache with one stream per utterance.
 * decode_on_session sizes the token window and the cache, then decode_batched runs one prefill
 * graph over all prompts padded to the longest, and hands a single-token step graph to the step
 * loop. Both graphs are built in the session's compute context and allocated on its scheduler, so
 * the prefill results must be copied out before the step graph replaces them. Inactive streams
 * keep their row in every tensor, so that stream numbers stay equal to utterance numbers.
 * append_batch_sets finally turns tokens and stop reasons into one result set per utterance.
 */
#include "blocks/audio_lm/batch_decode.h"

#include "base/backend.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/audio_lm/model.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::causal_lm {

namespace {

// Node capacities of the two graphs; a decoder with more blocks or larger ones has to fit within
// them, since a ggml graph does not grow.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;
constexpr size_t kPrefillMib = 32;
constexpr size_t kStepMib = 16;

// A scale of exactly 1 returns x itself and adds no node to the graph.
ggml_tensor * scaled(ggml_context * ctx, ggml_tensor * x, float scale) {
    return scale == 1.0f ? x : ggml_scale(ctx, x, scale);
}

// The final norm, the head and the argmax of [H, n] rows: logits [V, n], argmax [n].
void head_argmax(Graph & g, const DecoderWeights & w, const BlockParams & p, ggml_tensor * x, int32_t n,
                 const char * logits_name, const char * argmax_name, ggml_tensor *& logits, ggml_tensor *& argmax) {
    // The RMS norm has no weights of its own, so the learned output_norm is multiplied in
    // afterwards.
    ggml_tensor * h = ggml_mul(g.ctx, ggml_rms_norm(g.ctx, x, p.rms_eps), w.output_norm);
    logits = scaled(g.ctx, g.matmul(w.head(), h), p.logits_scale);
    // One row of vocabulary scores per stream, so that the argmax runs over the vocabulary and
    // gives one token id for each of the n rows.
    logits = ggml_reshape_2d(g.ctx, logits, logits->ne[0], n);
    ggml_set_name(logits, logits_name);
    argmax = ggml_argmax(g.ctx, logits);
    ggml_set_name(argmax, argmax_name);
    // Marked as an output so that the allocator does not reuse its memory before the result is
    // read back.
    ggml_set_output(argmax);
}

// An input that the graph does not have is passed as null and skipped, as is an empty one.
void upload(ggml_tensor * t, const void * data, size_t bytes) {
    if (t != nullptr && bytes > 0) ggml_backend_tensor_set(t, data, 0, bytes);
}

// The scheduler still holds the allocation of the graph before it, so it is reset first; prefill
// and step graphs take turns on the same scheduler.
transcribe_status alloc_graph(SessionCore & s, ggml_cgraph * graph, const char * tag, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, tag, site, -1) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Every stream's prompt into rows 0 .. G-1 of its cache stream; each active
// stream's first token into `first`.
transcribe_status prefill(SessionCore & s, const KvCache & cache, const DecoderWeights & w, const FamilyBlock & block,
                          const BatchRequest & r, const BatchTexts & texts, int32_t g_len, int32_t a_len,
                          std::vector<int32_t> & first) {
    const auto n = static_cast<int32_t>(r.streams.size());
    // The context is prepared before graph_ctx is read, because the graph and its tensors are
    // created in it.
    if (audio_lm::reset_compute_ctx(s, kPrefillMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The builder refuses an audio length of 0, so a batch of prompts without audio passes 1. The
    // audio input is sized by the prompt length, so this changes no shape.
    const BatchedPrefillGraph g =
        build_prefill_batched(s.graph_ctx.get(), w, block, cache, g_len, std::max(a_len, 1), n, r.flash, texts.tag);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = alloc_graph(s, g.graph, texts.tag, texts.prefill_site);
        st != TRANSCRIBE_OK)
        return st;

    const auto positions = static_cast<size_t>(g_len), hidden = static_cast<size_t>(r.hidden);
    // The defaults describe padding: token 0, no audio, and the token embedding kept. Inactive
    // streams run with these values throughout and last row 0, and their output is ignored.
    std::vector<int32_t> ids(positions * n, 0), last(static_cast<size_t>(n), 0), pos(positions * n);
    std::vector<float> audio(positions * n * hidden, 0.0f), keep(positions * n, 1.0f);
    std::vector<int64_t> rows(positions * n);
    for (int32_t b = 0; b < n; ++b) {
        const BatchStream & st = r.streams[static_cast<size_t>(b)];
        // Streams lie one after another: with 5 positions per stream, stream 1 at position 2 is
        // element 7.
        const size_t base = static_cast<size_t>(b) * positions;
        // Positions and cache rows restart at 0 for each stream and are filled for inactive ones
        // too, so every row written is a valid one.
        for (size_t t = 0; t < positions; ++t) {
            pos[base + t] = static_cast<int32_t>(t);
            rows[base + t] = static_cast<int64_t>(t);
        }
        if (!st.active) continue;
        std::copy(st.prompt->begin(), st.prompt->end(), ids.begin() + static_cast<ptrdiff_t>(base));
        // The graph computes embedding times keep plus audio, so a 0 here removes the placeholder
        // token and the audio vector takes its place. With base 5, position 2 and hidden size 4,
        // the vector fills floats 28 to 31. Each position must be below g_len, or it would land in
        // another stream's rows.
        for (size_t a = 0; a < st.audio_positions->size(); ++a) {
            const size_t at = base + static_cast<size_t>((*st.audio_positions)[a]);
            keep[at] = 0.0f;
            std::memcpy(audio.data() + at * hidden, st.audio + a * hidden, hidden * sizeof(float));
        }
        // Index of the stream's last real token, not of the padded end: a prompt of 3 in a batch
        // padded to 5 takes its logits from row 2. An active stream therefore needs a prompt that
        // is not empty.
        last[static_cast<size_t>(b)] = static_cast<int32_t>(st.prompt->size()) - 1;
    }
    // One mask serves all streams, so it cannot tell where a shorter prompt ends; the last index
    // takes care of that.
    std::vector<ggml_fp16_t> mask(positions * positions);
    fill_prefill_chunk_mask(mask.data(), g_len, g_len, 0);
    // Inputs can be set only now, after allocation has given them buffers.
    upload(g.ids, ids.data(), ids.size() * sizeof(int32_t));
    upload(g.audio, audio.data(), audio.size() * sizeof(float));
    upload(g.keep, keep.data(), keep.size() * sizeof(float));
    upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
    upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    upload(g.rows, rows.data(), rows.size() * sizeof(int64_t));
    upload(g.last, last.data(), last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s prefill(batched): graph compute failed (%d)", texts.tag,
                         static_cast<int>(st));
    // One id per stream is copied to host memory, inactive ones included; the caller drops those.
    first.assign(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

}  // namespace

BatchedPrefillGraph build_prefill_batched(ggml_context * ctx, const DecoderWeights & w, const FamilyBlock & block,
                                          const KvCache & cache, int32_t g_len, int32_t audio, int32_t n, bool flash,
                                          const char * tag) {
    // Each refusal logs its reason and returns an object without a graph, which callers must test
    // for before use. The audio length is only checked here and shapes no tensor.
    if (ctx == nullptr || g_len <= 0 || audio <= 0 || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
                tag, g_len, audio, n);
        return {};
    }
    // The cache must have been made for exactly this many streams, since stream b of the batch is
    // stream b of the cache.
    if (cache.k == nullptr || cache.n_streams != static_cast<uint32_t>(n)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): kv_cache mismatch", tag);
        return {};
    }
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): requires use_flash", tag);
        return {};
    }
    // The prefill writes rows 0 to g_len - 1, so the padded length must fit in the cache, not just
    // each prompt.
    if (g_len > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): T_prompt_max=%d > n_ctx=%d", tag, g_len, cache.n_ctx);
        return {};
    }
    BatchedPrefillGraph out;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", tag);
        return out;
    }
    Graph g(ctx);
    const BlockParams & p = block.params;
    const int64_t h = w.token_embd->ne[0], tokens = int64_t{g_len} * n;
    out.ids = g.input(GGML_TYPE_I32, "prefill.input_ids", g_len, n);
    out.audio = g.input(GGML_TYPE_F32, "prefill.audio_dense", h, tokens);
    out.keep = g.input(GGML_TYPE_F32, "prefill.keep_mask", 1, tokens);
    out.positions = g.input(GGML_TYPE_I32, "prefill.positions", tokens);
    out.mask = g.input(GGML_TYPE_F16, "prefill.mask", g_len, g_len);
    out.rows = g.input(GGML_TYPE_I64, "prefill.kv_idx", g_len, n);
    out.last = g.input(GGML_TYPE_I32, "prefill.last_idx", 1, n);
    // The ids of all streams are looked up as one flat list, which lets the keep mask and the
    // audio be applied to every token at once.
    ggml_tensor * rows = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, out.ids, tokens));
    // The audio is added before the embedding scale, so that scale applies to audio rows as well
    // as to token rows.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, rows, out.keep), out.audio);
    x = ggml_reshape_3d(ctx, scaled(ctx, x, p.embed_scale), h, g_len, n);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_prefill_batched(g, graph, x, block.view(ctx, w, i), p, cache, static_cast<int32_t>(i), g_len, n,
                                  out.mask, out.positions, out.rows, true);
        if (x == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): block %d failed", tag, static_cast<int>(i));
            return {};
        }
    }
    // Picks one row from each stream's own slab. With g_len 5 and prompts of 3 and 5 tokens, rows
    // 2 and 4 are taken, leaving [h, 2]. Doing this before the head avoids computing logits for
    // every prompt position.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, h, g_len, n), out.last), h, n);
    head_argmax(g, w, p, last, n, "prefill.logits", "prefill.argmax", out.logits, out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.graph = graph;
    return out;
}

// The window n_kv is fixed when the graph is built, so one graph can serve every step as long as
// no stream goes past it.
StepBatchedIO build_step_batched(ggml_context * ctx, const DecoderWeights & w, const FamilyBlock & block,
                                 const KvCache & cache, int32_t n_kv, int32_t n, bool flash, const char * tag,
                                 bool audio_rows) {
    if (ctx == nullptr || n_kv <= 0 || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", tag, n_kv, n);
        return {};
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): kv_cache not initialized", tag);
        return {};
    }
    if (cache.n_streams != static_cast<uint32_t>(n)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): kv_cache.n_batch=%u != %d", tag, cache.n_streams, n);
        return {};
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): max_n_kv=%d exceeds n_ctx=%d", tag, n_kv, cache.n_ctx);
        return {};
    }
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires use_flash", tag);
        return {};
    }
    StepBatchedIO out;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): ggml_new_graph_custom failed", tag);
        return out;
    }
    Graph g(ctx);
    const BlockParams & p = block.params;
    out.tokens = g.input(GGML_TYPE_I32, "step.input_ids", n);
    out.positions = g.input(GGML_TYPE_I32, "step.position", n);
    out.rows = g.input(GGML_TYPE_I64, "step.kv_idx", 1, n);
    // Unlike the prefill, each stream has a mask of its own, because streams of different prompt
    // lengths see different rows at the same step.
    out.mask = g.input(GGML_TYPE_F16, "step.mask", n_kv, 1, 1, n);
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.tokens);
    // There is no keep mask here: the audio row is added on top of the token embedding, and the
    // sum is scaled.
    if (audio_rows) {
        out.audio = g.input(GGML_TYPE_F32, "step.audio_in", w.token_embd->ne[0], n);
        x = ggml_add(ctx, x, out.audio);
    }
    x = scaled(ctx, x, p.embed_scale);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_step_batched(g, graph, x, block.view(ctx, w, i), p, cache, static_cast<int32_t>(i), n_kv, n,
                               out.mask, out.positions, out.rows, true);
        if (x == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): block %d build failed", tag, static_cast<int>(i));
            return {};
        }
    }
    ggml_tensor * logits = nullptr;
    head_argmax(g, w, p, x, n, "step.logits", "step.argmax", logits, out.next);
    ggml_build_forward_expand(graph, out.next);
    out.graph = graph;
    return out;
}

transcribe_status decode_batched(SessionCore & s, const KvCache & cache, const DecoderWeights & w,
                                 const FamilyBlock & block, const BatchRequest & r, const BatchTexts & texts,
                                 BatchResult & out) {
    const auto n = static_cast<int32_t>(r.streams.size());
    // Both lists get an entry for every stream before any early return, so they can be indexed by
    // utterance number even for inactive ones.
    out.tokens.assign(static_cast<size_t>(n), {});
    out.stop.assign(static_cast<size_t>(n), STOP_END);
    int32_t g_len = 0, a_len = 0;
    StepBatchedState state;
    for (const BatchStream & st : r.streams) {
        state.active.push_back(st.active ? 1 : 0);
        // The prompt length is also the next free position: a prompt of 3 uses 0 to 2, and its
        // first step runs at 3, whatever the padded length.
        state.position.push_back(st.active ? static_cast<int32_t>(st.prompt->size()) : 0);
        if (!st.active) continue;
        g_len = std::max(g_len, static_cast<int32_t>(st.prompt->size()));
        a_len = std::max(a_len, static_cast<int32_t>(st.audio_positions->size()));
    }
    // With no active stream, or only empty prompts, there is nothing to run and the token lists
    // stay empty.
    if (g_len == 0) return TRANSCRIBE_OK;

    const int64_t started = ggml_time_us();
    if (const transcribe_status st = prefill(s, cache, w, block, r, texts, g_len, a_len, state.first); st != TRANSCRIBE_OK)
        return st;
    out.prefill_us = ggml_time_us() - started;
    // The prefill already yields each stream's first token, so it is stored here, and the loop
    // starts from state.first.
    for (int32_t b = 0; b < n; ++b)
        if (state.active[static_cast<size_t>(b)] != 0) out.tokens[static_cast<size_t>(b)].push_back(state.first[static_cast<size_t>(b)]);

    // The first tokens are in host memory by now, so the prefill graph is no longer needed and its
    // context can be taken for the step graph.
    if (audio_lm::reset_compute_ctx(s, kStepMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const StepBatchedIO io = build_step_batched(s.graph_ctx.get(), w, block, cache, r.n_kv, n, r.flash, texts.tag);
    if (io.graph == nullptr || io.next == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = alloc_graph(s, io.graph, texts.tag, texts.step_site);
        st != TRANSCRIBE_OK)
        return st;
    configure_sched_n_threads(s.sched, s.n_threads);
    return run_batched_step_loop(s, s.sched, io, n, r.n_kv, r.end_token, r.budget, state, out.tokens, &out.loop,
                                 &out.stop);
}

transcribe_status decode_on_session(audio_lm::Session & s, ggml_backend_t backend, const DecoderShape & shape,
                                    const DecoderWeights & w, const FamilyBlock & block, int32_t budget, int32_t ctx,
                                    int32_t end_token, BatchRequest & r, const BatchTexts & texts, BatchResult & out) {
    // Only active prompts count towards the window.
    int32_t longest = 0;
    for (const BatchStream & st : r.streams)
        if (st.active) longest = std::max(longest, static_cast<int32_t>(st.prompt->size()));
    r.hidden = shape.hidden;
    // A negative budget becomes 0, so it cannot shrink the window below the longest prompt.
    r.budget = std::max(budget, 0);
    // The window is requested for the worst case: prompts of 300 and 120 tokens with a budget of
    // 200 ask for 500, with ctx passed along as the limit.
    r.n_kv = pow2_window(longest + r.budget, ctx);
    r.end_token = end_token;
    // When this is false, both graph builders refuse the batch, so callers choose another path
    // beforehand.
    r.flash = s.flash_decoder;
    const auto n = static_cast<int32_t>(r.streams.size());
    // The cache counts inactive streams too, because the builders demand an exact match with n.
    // The failure text is a format string that must take the window and the stream count, in that
    // order.
    if (!audio_lm::ensure_kv_batched(s, backend, n, r.n_kv, shape))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.kv_failure, r.n_kv, n);
    return decode_batched(s, s.kv_batched, w, block, r, texts, out);
}

void append_batch_sets(transcribe_session & s, const BatchRequest & r, BatchResult & result,
                       const std::vector<transcribe_status> & statuses, const BatchTimes & times,
                       const std::function<void(int, std::vector<int32_t> &)> & store) {
    // At least 1, so the divisions below hold when no stream was decoded.
    const auto decoded = std::max<int64_t>(
        std::count_if(r.streams.begin(), r.streams.end(), [](const BatchStream & st) { return st.active; }), 1);
    for (size_t i = 0; i < r.streams.size(); ++i) {
        transcribe_session::ResultSet set;
        // A stream that was never admitted still gets a set, carrying its own status, which keeps
        // results in utterance order. The statuses must therefore reach every inactive index.
        if (!r.streams[i].active) {
            set.status = statuses[i];
            s.results.push_back(std::move(set));
            continue;
        }
        // The session's result serves as scratch space: it is cleared, filled by store and then
        // captured, so nothing from the previous utterance carries over. The truncated flag must
        // be set between the clearing and the capture.
        s.clear_result();
        store(static_cast<int>(i), result.tokens[i]);
        transcribe_status status = TRANSCRIBE_OK;
        // Any stop other than the end token marks the result as truncated; repetition differs only
        // in the status it reports.
        if (result.stop[i] != STOP_END) {
            s.truncated = true;
            status = result.stop[i] == STOP_REPETITION ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        set = s.capture_result(status);
        // Batch times are shared evenly among decoded streams: 900 microseconds over 3 streams
        // gives 300 each. Without recorded times, all three fields are 0.
        set.mel_us = times.recorded ? times.mel_us / decoded : 0;
        set.encode_us = times.recorded ? times.encode_us / decoded : 0;
        set.decode_us = times.recorded ? result.loop.elapsed_us / decoded : 0;
        s.results.push_back(std::move(set));
    }
    // Keeps the last utterance from lingering as the session's current result.
    s.clear_result();
}

}  // namespace transcribe::causal_lm
