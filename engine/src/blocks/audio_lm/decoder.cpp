/*
 * Runs greedy decoding of one prompt through a decoder-only language model on ggml, from binding
 * the weights to the final stop reason. Weights are bound first, then each gate and up pair is
 * packed, and the graph builders read the packed form through block_view. decode_greedy prefills
 * the prompt whole or in chunks, takes the first token from those logits on the host, then
 * recomputes one single-token step graph per further token. What ties the phases together is the
 * key/value cache: the prefill fills rows 0 .. t-1 and each step adds the next one. Each graph
 * goes through the same order on the session's scheduler: fresh context, build, allocate, upload,
 * compute, read. Resetting the context drops the previous graph, so results must be read before
 * the next build.
 */
#include "blocks/audio_lm/decoder.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/weights.h"
#include "blocks/audio_lm/model.h"
#include "blocks/repetition_guard.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace transcribe::causal_lm {

namespace {

// Capacities passed to ggml_new_graph_custom. ggml asserts when a graph outgrows its capacity, so
// a decoder with many more layers or nodes per layer needs larger values here. Chunk graphs use
// the prefill size too.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;
// Context sizes that go with the node counts above: each reset_compute_ctx with kPrefillMib
// precedes a graph of kPrefillNodes, each with kStepMib one of kStepNodes. Raise a pair together.
constexpr size_t kPrefillMib = 16;
constexpr size_t kStepMib = 8;

// A scale of exactly 1 returns x itself, so families without multipliers get no extra node in
// their graphs.
ggml_tensor * scaled(ggml_context * ctx, ggml_tensor * x, float scale) {
    return scale == 1.0f ? x : ggml_scale(ctx, x, scale);
}

// The final norm and the head of the last column of x.
ggml_tensor * head_of_last(Graph & g, const DecoderWeights & w, const BlockParams & p, ggml_tensor * x,
                           const char * norm_name) {
    // The norm runs over whatever columns x has, and the stage is taken before the last one is cut
    // out. A dump therefore shows every column, while the costly head product below sees a single
    // one.
    ggml_tensor * h = ggml_mul(g.ctx, ggml_rms_norm(g.ctx, x, p.rms_eps), w.output_norm);
    if (norm_name != nullptr) h = g.stage(h, norm_name, norm_name);
    // The view starts (ne[1] - 1) * nb[1] bytes in: with 320 columns that is 319 column strides.
    // An x that already holds one column is used as it is.
    if (h->ne[1] > 1) h = ggml_view_1d(g.ctx, h, h->ne[0], static_cast<size_t>(h->ne[1] - 1) * h->nb[1]);
    ggml_tensor * logits = scaled(g.ctx, g.matmul(w.head(), h), p.logits_scale);
    return ggml_reshape_1d(g.ctx, logits, ggml_nelements(logits));
}

// Token rows times keep plus the audio rows: an audio position carries its vector alone.
ggml_tensor * blend(ggml_context * ctx, ggml_tensor * rows, ggml_tensor * keep, ggml_tensor * audio) {
    // keep is [1, T] and broadcasts over the hidden width. With keep 1 and a zero audio row the
    // token embedding passes unchanged; with keep 0 the audio vector replaces it. The audio rows
    // must be zero at text positions, or they would be added to the token.
    return ggml_add(ctx, ggml_mul(ctx, rows, keep), audio);
}

// A null text means the family wants no message. All three numbers are passed whatever the text
// uses, which is fine because printf-style formatting ignores surplus arguments; the text may read
// at most three ints.
void log_if(transcribe_log_level level, const char * text, int a = 0, int b = 0, int c = 0) {
    if (text != nullptr) log_msg(level, text, a, b, c);
}

// The null check is part of the contract with the builders: they leave a record's tensor null when
// a graph has no such input, for example the audio of a text-only chunk, and the callers upload
// without asking.
void upload(ggml_tensor * t, const void * data, size_t bytes) {
    if (t != nullptr && bytes > 0) ggml_backend_tensor_set(t, data, 0, bytes);
}

// A negative count gives an empty vector instead of a huge size after the cast.
std::vector<int32_t> iota(int32_t from, int32_t count) {
    std::vector<int32_t> v(static_cast<size_t>(std::max(count, 0)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = from + static_cast<int32_t>(i);
    return v;
}

// Allocates and computes a graph on the session's scheduler: 0, 7 or 8 (the
// texts' messages where given).
transcribe_status alloc_graph(SessionCore & s, ggml_cgraph * graph, int site, const char * alloc_text, int a = 0,
                              int b = 0) {
    // The scheduler still holds the previous graph's allocation, so it is reset before the new one
    // is placed. Input tensors have no memory until this succeeds, which is why uploads come after
    // it and compute() is a separate call.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "lm_decoder", site, -1)) {
        log_if(TRANSCRIBE_LOG_ERROR, alloc_text, a, b);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// The default a of -1 selects the one-number message with the ggml status; the chunked prefill
// passes a chunk number from 1 up and the chunk count instead.
transcribe_status compute(SessionCore & s, ggml_cgraph * graph, const char * text, int a = -1, int b = 0) {
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
    if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    // A text with two numbers names the chunk, one the status.
    if (a < 0) log_if(TRANSCRIBE_LOG_ERROR, text, static_cast<int>(st));
    else log_if(TRANSCRIBE_LOG_ERROR, text, a, b);
    return TRANSCRIBE_ERR_BACKEND;
}

// Sized as four bytes per element, so t must be an F32 tensor of an already computed graph.
std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// The prompt goes through one graph of t positions. logits is written just on success, and the
// cache then holds rows 0 .. t-1 for the steps.
transcribe_status prefill_whole(SessionCore & s, const DecoderGraphs & graphs, const GreedyRequest & r,
                                const DecodeTexts & texts, std::vector<float> & logits) {
    const int32_t t = r.shape.tokens;
    if (const transcribe_status st = audio_lm::reset_compute_ctx(s, kPrefillMib); st != TRANSCRIBE_OK) return st;
    const PrefillGraph g = graphs.prefill(s.graph_ctx.get(), r.shape);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = alloc_graph(s, g.graph, texts.prefill_site, texts.prefill_alloc, t);
        st != TRANSCRIBE_OK)
        return st;
    const size_t row = static_cast<size_t>(r.hidden) * sizeof(float);
    upload(g.ids, r.prompt->data(), static_cast<size_t>(t) * sizeof(int32_t));
    // Spliced audio is a compact run of shape.audio vectors. The other form is dense: t vectors,
    // one per prompt position, with t keep values beside them. r.audio must be laid out to match,
    // since both are read through the same pointer.
    if (r.shape.injection == Injection::splice) {
        upload(g.audio, r.audio, static_cast<size_t>(r.shape.audio) * row);
    } else {
        upload(g.audio, r.audio, static_cast<size_t>(t) * row);
        upload(g.keep, r.keep, static_cast<size_t>(t) * sizeof(float));
    }
    const std::vector<int32_t> positions = iota(0, t);
    upload(g.positions, positions.data(), positions.size() * sizeof(int32_t));
    // Grows with the square of the prompt: 1000 tokens need 1,000,000 half floats, about 2 MB. The
    // chunked prefill avoids building this in one piece.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    fill_prefill_chunk_mask(mask.data(), t, t, 0);
    upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (const transcribe_status st = compute(s, g.graph, texts.prefill_compute); st != TRANSCRIBE_OK) return st;
    if (r.dump) dump_stages(g.dumps);
    logits = read_floats(g.logits);
    return TRANSCRIBE_OK;
}

transcribe_status prefill_chunked(SessionCore & s, const DecoderGraphs & graphs, const GreedyRequest & r,
                                  const DecodeTexts & texts, std::vector<float> & logits) {
    // Rounded up so that the last chunk takes the remainder: t = 1000 and c = 256 give n = 1255 /
    // 256 = 4 chunks, the last of 232 tokens. c must be positive, which decode_greedy checks
    // before coming here.
    const int32_t t = r.shape.tokens, c = r.chunk, n = (t + c - 1) / c;
    log_if(TRANSCRIBE_LOG_DEBUG, texts.chunk_note, t, n, c);
    const size_t row = static_cast<size_t>(r.hidden);
    const bool splice = r.shape.injection == Injection::splice;
    const int32_t prefix = r.shape.prefix, audio_end = r.shape.prefix + r.shape.audio;
    for (int32_t i = 0; i < n; ++i) {
        // written is the number of cache rows filled once this chunk has run. It is also the
        // chunk's n_kv, so its tokens attend to the earlier chunks and to their own.
        const int32_t start = i * c, m = std::min(c, t - start), written = start + m;
        ChunkShape shape{m, written, i == n - 1, r.shape.injection};
        // The audio run's part inside this chunk.
        const int32_t audio_from = std::max(prefix, start), audio_to = std::min(audio_end, written);
        // Splits the chunk into text before, audio and text after. With prefix 10, audio 300, t =
        // 320 and c = 256, chunk 0 gets 10, 246 and 0; chunk 1 starts at 256 and gets 0, 54 and
        // 10. The max with 0 covers chunks that lie wholly outside a part.
        if (splice) {
            shape.before = std::max(0, std::min(prefix, written) - start);
            shape.audio = std::max(0, audio_to - audio_from);
            shape.after = m - shape.before - shape.audio;
        }
        // Each chunk gets a fresh context and graph, since its shape differs in n_kv and in the
        // split. What carries over between chunks is the cache alone.
        if (const transcribe_status st = audio_lm::reset_compute_ctx(s, kPrefillMib); st != TRANSCRIBE_OK) return st;
        const ChunkGraph g = graphs.chunk(s.graph_ctx.get(), shape);
        if (g.graph == nullptr || (shape.last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF;
        if (const transcribe_status st = alloc_graph(s, g.graph, texts.chunk_site, texts.chunk_alloc, i + 1, n);
            st != TRANSCRIBE_OK)
            return st;
        upload(g.ids, r.prompt->data() + start, static_cast<size_t>(m) * sizeof(int32_t));
        if (splice) {
            // The source offset counts from the start of the audio run, not of the prompt: in the
            // example above chunk 1 skips 256 - 10 = 246 vectors. row is in floats here, so the
            // byte size multiplies by sizeof(float).
            upload(g.audio, r.audio + static_cast<size_t>(audio_from - prefix) * row,
                   static_cast<size_t>(shape.audio) * row * sizeof(float));
        } else {
            upload(g.audio, r.audio + static_cast<size_t>(start) * row, static_cast<size_t>(m) * row * sizeof(float));
            upload(g.keep, r.keep + start, static_cast<size_t>(m) * sizeof(float));
        }
        // Absolute prompt positions, used both for the rotary embedding and, widened to 64 bits,
        // as the cache rows to write. Starting each chunk at 0 would overwrite the first chunk's
        // rows.
        const std::vector<int32_t> positions = iota(start, m);
        const std::vector<int64_t> rows(positions.begin(), positions.end());
        upload(g.positions, positions.data(), positions.size() * sizeof(int32_t));
        upload(g.rows, rows.data(), rows.size() * sizeof(int64_t));
        // m rows over written columns, not square: the columns below start belong to chunks
        // already in the cache.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(m) * static_cast<size_t>(written));
        fill_prefill_chunk_mask(mask.data(), written, m, start);
        upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        if (const transcribe_status st = compute(s, g.graph, texts.chunk_compute, i + 1, n); st != TRANSCRIBE_OK)
            return st;
        // Earlier chunks run just to fill the cache; their graphs have no head and no logits to
        // read.
        if (shape.last) {
            if (r.dump) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits = read_floats(g.logits);
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// embed_scale, logits_scale and any other field not set here keep the defaults of BlockParams; a
// family with multipliers sets them on the result.
BlockParams block_params(const DecoderShape & shape, int32_t positions, float rms_eps, float rope_theta) {
    BlockParams p;
    p.n_heads = shape.n_heads;
    p.n_kv_heads = shape.n_kv_heads;
    p.head_dim = shape.head_dim;
    p.rope_n_ctx_orig = positions;
    p.rms_eps = rms_eps;
    p.rope_freq_base = rope_theta;
    return p;
}

// The feed-forward part comes from gate_up, not from gate and up, so pack_decoder_gate_up must
// have run before a graph is built from these blocks. The initialiser is positional and must
// follow the field order of BlockView.
BlockView block_view(const DecoderBlock & b) {
    return {b.attn_norm, b.ffn_norm, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down, nullptr};
}

// Stops at the first tensor that is missing or does not fit and leaves out partly filled, so a
// caller must not use out after a failure. names.blocks is a format that takes the layer number.
transcribe_status bind_decoder(ggml_context * ctx, const DecoderShape & s, const DecoderNames & names,
                               const std::function<bool(const ggml_tensor *)> & check_embed, DecoderWeights & out) {
    const char * family = names.family;
    out.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (out.token_embd == nullptr)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing tensor \"dec.token_embd.weight\"", family);
    if (!check_embed(out.token_embd)) return TRANSCRIBE_ERR_GGUF;
    // The head width is independent of the hidden width: 16 heads of 128 give q = 2048 even with
    // hidden = 1024, and 8 key/value heads give kv = 1024. The products are taken in 64 bits.
    const int64_t h = s.hidden, q = int64_t{s.n_heads} * s.head_dim, kv = int64_t{s.n_kv_heads} * s.head_dim;
    const auto & matrix = weights::matrix_types;
    const auto & f32 = weights::f32_only;
    // Grown as blocks bind, so that a layer count no file backs allocates nothing.
    out.blocks.clear();
    for (int32_t i = 0; i < s.n_layers; ++i) {
        char prefix[96];
        std::snprintf(prefix, sizeof prefix, names.blocks, i);
        // The reference is good for this iteration only, because the next emplace_back may move
        // the vector's elements.
        DecoderBlock & b = out.blocks.emplace_back();
        const auto bind = [&](ggml_tensor *& ref, const char * name, const std::vector<ggml_type> & types,
                              std::vector<int64_t> ne) {
            char full[128];
            std::snprintf(full, sizeof full, "%s%s", prefix, name);
            ref = weights::find_tensor(ctx, full, types, ne, family);
            return ref != nullptr;
        };
        // Shapes are in ggml order, input width first, which is why o is {q, h} where q is {h, q}.
        // The chain stops at the first failure. Without qk_norm the two norms are not looked up,
        // and block_view passes them on unbound.
        const bool ok = bind(b.attn_norm, "norm_attn.weight", f32, {h}) &&
                        bind(b.ffn_norm, "norm_ffn.weight", f32, {h}) &&
                        bind(b.q, "attn.q.weight", matrix, {h, q}) && bind(b.k, "attn.k.weight", matrix, {h, kv}) &&
                        bind(b.v, "attn.v.weight", matrix, {h, kv}) && bind(b.o, "attn.o.weight", matrix, {q, h}) &&
                        (!names.qk_norm || (bind(b.q_norm, "attn.q_norm.weight", f32, {s.head_dim}) &&
                                            bind(b.k_norm, "attn.k_norm.weight", f32, {s.head_dim}))) &&
                        bind(b.gate, "ffn.gate.weight", matrix, {h, s.intermediate}) &&
                        bind(b.up, "ffn.up.weight", matrix, {h, s.intermediate}) &&
                        bind(b.down, "ffn.down.weight", matrix, {s.intermediate, h});
        if (!ok) return TRANSCRIBE_ERR_GGUF;
        // The two matrices are later packed into the single gate_up tensor, which can have one
        // type only, so a mismatch is refused while binding.
        if (b.gate->type != b.up->type)
            return log_error(TRANSCRIBE_ERR_GGUF, names.gate_up_mismatch, family, i, static_cast<int>(b.gate->type),
                             static_cast<int>(b.up->type));
    }
    out.output_norm = weights::find_tensor(ctx, "dec.output_norm.weight", f32, {h}, family);
    return out.output_norm != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape & shape, DecoderWeights & w,
                                       PackedGateUpHandles & handles, const char * family) {
    std::vector<GateUpEntry> entries;
    // Each entry keeps the address of a gate_up field inside w.blocks, so the vector must not be
    // resized until pack_gate_up has returned.
    for (DecoderBlock & b : w.blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const transcribe_status st = pack_gate_up(backend, shape.hidden, shape.intermediate, entries, handles, family);
    // A failed packing gives up whatever the handles already own, so the caller has nothing to
    // release.
    if (st != TRANSCRIBE_OK) handles.free();
    return st;
}

// Smallest of 1024, 2048, 4096 and so on that holds needed, then cut to cap: needed 1500 with cap
// 4096 gives 2048, needed 3000 with cap 2500 gives 2500. The result can thus be smaller than
// needed, and callers must cope with that. The 64-bit counter keeps the doubling from overflowing.
int32_t pow2_window(int32_t needed, int32_t cap) {
    int64_t n = 1024;
    while (n < needed) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

bool ensure_kv(KvCache & cache, ggml_backend_t backend, int32_t positions, const DecoderShape & s, int32_t type) {
    // A single-stream cache that is long enough is reused, even if longer than asked, after
    // zeroing its buffer and counters. Heads, layers and type are not compared, so one cache
    // object belongs to one decoder and one type.
    if (cache.k != nullptr && cache.n_streams == 1 && cache.n_ctx >= positions) {
        ggml_backend_buffer_clear(cache.buffer.get(), 0);
        cache.n_keys = cache.n_values = 0;
        return true;
    }
    // Released before the new one is made, so the two buffers do not exist at the same time. On
    // failure the old contents are gone as well.
    cache.free();
    return kv_init(cache, backend, positions, s.n_kv_heads, s.head_dim, s.n_layers, type);
}

bool prefill_fits(const ggml_context * ctx, const KvCache & cache, const PrefillShape & s, const char * family,
                  const char * audio_label) {
    if (ctx == nullptr || s.tokens <= 0 || s.audio <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", family, s.tokens, audio_label,
                s.audio);
        return false;
    }
    // The three parts must cover the prompt exactly, for example 10 + 300 + 10 = 320. The first
    // operand is widened so that the sum is taken in 64 bits. build_prefill relies on this when it
    // cuts views at prefix and t - suffix.
    if (s.prefix < 0 || s.suffix < 0 || int64_t{s.prefix} + s.audio + s.suffix != s.tokens) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", family,
                s.prefix, audio_label, s.audio, s.suffix, s.tokens);
        return false;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: kv_cache not initialized", family);
        return false;
    }
    if (s.tokens > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", family, s.tokens,
                cache.n_ctx);
        return false;
    }
    return true;
}

// Checks for the step graph before it is built: its views span the first n_kv cache rows, so n_kv
// may not pass the cache length.
bool step_fits(const ggml_context * ctx, const KvCache & cache, int32_t n_kv, const char * family) {
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", family, n_kv);
        return false;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: kv_cache not initialized", family);
        return false;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, n_kv, cache.n_ctx);
        return false;
    }
    return true;
}

PrefillGraph build_prefill(ggml_context * ctx, const DecoderWeights & w, const BlockParams & p, const KvCache & cache,
                           const PrefillShape & s, bool dump, const char * family) {
    PrefillGraph out;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", family);
        return out;
    }
    Graph g(ctx, 1e-5f, dump);
    const int64_t t = s.tokens, h = w.token_embd->ne[0];
    out.ids = g.input(GGML_TYPE_I32, "dec.input_ids", t);
    ggml_tensor * x;
    if (s.injection == Injection::splice) {
        out.audio = g.input(GGML_TYPE_F32, "dec.enc_out", h, s.audio);
        // All t ids are embedded, the placeholders under the audio run included; the views below
        // take just the first prefix and the last suffix rows, so the ids at audio positions have
        // no effect.
        ggml_tensor * rows = g.stage(ggml_get_rows(ctx, w.token_embd, out.ids), "dec.token_emb", "dec.token_emb");
        x = out.audio;
        const size_t stride = rows->nb[1];
        if (s.prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, rows, h, s.prefix, stride, 0), x, 1);
        if (s.suffix > 0)
            x = ggml_concat(ctx, x,
                            ggml_view_2d(ctx, rows, h, s.suffix, stride, static_cast<size_t>(t - s.suffix) * stride),
                            1);
    } else {
        out.audio = g.input(GGML_TYPE_F32, "dec.audio_dense", h, t);
        out.keep = g.input(GGML_TYPE_F32, "dec.keep_mask", 1, t);
        ggml_tensor * rows = g.stage(ggml_get_rows(ctx, w.token_embd, out.ids), "dec.token_emb", "dec.token_emb");
        x = blend(ctx, rows, out.keep, out.audio);
    }
    // The scale applies to text and audio rows alike, and the dumped stage holds the values before
    // it.
    x = scaled(ctx, g.stage(x, "dec.audio_injected", "dec.audio_injected"), p.embed_scale);
    out.positions = g.input(GGML_TYPE_I32, "dec.positions", t);
    out.mask = g.input(GGML_TYPE_F16, "dec.attn_mask", t, t);
    const int32_t n = static_cast<int32_t>(w.blocks.size());
    for (int32_t i = 0; i < n; ++i) {
        BlockOpts opts;
        opts.flash_attn = s.flash;
        // Only the final block may narrow to the last position; the earlier ones must output every
        // column because the next block attends over them.
        opts.last_only = s.last_only && i == n - 1;
        x = block_prefill(g, graph, x, block_view(w.blocks[static_cast<size_t>(i)]), p, cache, i, s.tokens, out.mask,
                          out.positions, opts);
        // A refused block yields an empty record rather than a half-built graph; the decode
        // functions turn a null graph into TRANSCRIBE_ERR_GGUF.
        if (x == nullptr) return PrefillGraph{};
        if (i == 0) g.stage(x, "dec.block.0.out", "dec.block.0");
        // With a single layer, block 0 is also the last, and n > 1 keeps it from being staged
        // twice.
        if (i == n - 1 && n > 1) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            g.stage(x, name, "dec.block.last");
        }
    }
    out.logits = g.stage(head_of_last(g, w, p, x, "dec.out_before_head"), "dec.logits_raw", "dec.logits_raw");
    // Marking the output keeps the allocator from reusing its memory for another tensor, so the
    // logits can still be read after the compute.
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    // Each dump stage is expanded as a root of its own, so that it belongs to the graph whether or
    // not the logits depend on it.
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(graph, d.tensor);
    out.graph = graph;
    out.dumps = std::move(g.dumped);
    return out;
}

ChunkGraph build_prefill_chunk(ggml_context * ctx, const DecoderWeights & w, const BlockParams & p,
                               const KvCache & cache, const ChunkShape & shape, bool flash, bool dump,
                               const char * family) {
    const int32_t m = shape.tokens, n_kv = shape.n_kv;
    const bool last = shape.last;
    ChunkGraph out;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", family);
        return out;
    }
    Graph g(ctx, 1e-5f, dump);
    const int64_t h = w.token_embd->ne[0];
    ggml_tensor * x;
    if (shape.injection == Injection::splice) {
        ggml_tensor * rows = nullptr;
        // The ids input is made only if some text row will be used. An input that no node reads
        // would stay outside the graph and get no memory, so it is left null and upload skips it;
        // the audio input follows the same rule.
        if (shape.before + shape.after > 0) {
            out.ids = g.input(GGML_TYPE_I32, "dec.chunk.input_ids", m);
            rows = ggml_get_rows(ctx, w.token_embd, out.ids);
        }
        if (shape.audio > 0) out.audio = g.input(GGML_TYPE_F32, "dec.chunk.enc_out", h, shape.audio);
        // x may be null here, in a chunk without audio; the first text part then becomes x instead
        // of being joined to it. As before + audio + after equals m, which is positive, at least
        // one part sets it.
        x = out.audio;
        if (shape.before > 0) {
            ggml_tensor * head = ggml_view_2d(ctx, rows, h, shape.before, rows->nb[1], 0);
            x = x != nullptr ? ggml_concat(ctx, head, x, 1) : head;
        }
        if (shape.after > 0) {
            // rows covers the whole chunk, so the tail starts after the text and the audio
            // placeholders: with before 10 and audio 40 it begins at row 50.
            const size_t offset = static_cast<size_t>(shape.before + shape.audio) * rows->nb[1];
            ggml_tensor * tail = ggml_view_2d(ctx, rows, h, shape.after, rows->nb[1], offset);
            x = x != nullptr ? ggml_concat(ctx, x, tail, 1) : tail;
        }
    } else {
        out.ids = g.input(GGML_TYPE_I32, "dec.chunk.input_ids", m);
        out.audio = g.input(GGML_TYPE_F32, "dec.chunk.audio_dense", h, m);
        out.keep = g.input(GGML_TYPE_F32, "dec.chunk.keep_mask", 1, m);
        x = blend(ctx, ggml_get_rows(ctx, w.token_embd, out.ids), out.keep, out.audio);
    }
    out.positions = g.input(GGML_TYPE_I32, "dec.chunk.positions", m);
    out.rows = g.input(GGML_TYPE_I64, "dec.chunk.kv_idx", m);
    out.mask = g.input(GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, m);
    x = scaled(ctx, x, p.embed_scale);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_step_n(g, graph, x, block_view(w.blocks[i]), p, cache, static_cast<int32_t>(i), m, n_kv, out.mask,
                         out.positions, out.rows, flash);
        if (x == nullptr) return ChunkGraph{};
    }
    // A middle chunk has nothing to predict, so its graph ends at the last block's output; the
    // last chunk moves the end to the logits.
    ggml_tensor * end = x;
    if (last) {
        out.logits = head_of_last(g, w, p, x, nullptr);
        ggml_set_name(out.logits, "dec.logits_raw");
        if (dump) debug::mark_tensor_for_dump(out.logits);
        ggml_set_output(out.logits);
        end = out.logits;
    }
    ggml_build_forward_expand(graph, end);
    out.graph = graph;
    return out;
}

StepGraph build_step(ggml_context * ctx, const DecoderWeights & w, const BlockParams & p, const KvCache & cache,
                     int32_t n_kv, bool flash, bool dump, const char * family) {
    StepGraph out;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (graph == nullptr) {
        // A null family silences the message, unlike in the prefill builders.
        if (family != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", family);
        return out;
    }
    Graph g(ctx);
    out.token = g.input(GGML_TYPE_I32, "step.input_id", 1);
    out.position = g.input(GGML_TYPE_I32, "step.position", 1);
    out.row = g.input(GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = g.input(GGML_TYPE_F16, "step.mask", n_kv, 1);
    ggml_tensor * x = scaled(ctx, ggml_get_rows(ctx, w.token_embd, out.token), p.embed_scale);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_step(g, graph, x, block_view(w.blocks[i]), p, cache, static_cast<int32_t>(i), n_kv, out.mask,
                       out.position, out.row, flash);
        if (x == nullptr) return StepGraph{};
    }
    out.logits = head_of_last(g, w, p, x, nullptr);
    ggml_set_name(out.logits, "step.logits");
    if (dump) debug::mark_tensor_for_dump(out.logits);
    // ggml_argmax works along the first dimension, so [V, 1] yields one I32. The loop then reads
    // back four bytes per token instead of V floats.
    out.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, out.logits, ggml_nelements(out.logits), 1));
    ggml_set_name(out.argmax, "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    ggml_build_forward_expand(graph, out.logits);
    out.graph = graph;
    return out;
}

// With a known duration the estimate is twelve tokens per second of audio: 100 vectors of 80 ms
// are 8 s and give 96. Without one it is one token per audio vector, and without audio it is 0.
int32_t output_budget(int32_t n_audio, double ms_per_token, int32_t ctx, int32_t prompt) {
    int64_t b0 = 0;
    if (n_audio >= 1) {
        if (ms_per_token > 0.0) {
            const double tokens = ms_per_token * n_audio / 1000.0 * 12.0;
            // Limited to INT32_MAX while still a double, because converting an out-of-range double
            // to an integer is undefined.
            b0 = tokens > 0.0 ? static_cast<int64_t>(std::min(tokens, static_cast<double>(INT32_MAX))) : 0;
        } else {
            b0 = n_audio;
        }
    }
    // The order matters: the minimum is applied first and the room left in the context last, so
    // the context wins. With ctx 4096 and a prompt of 4090 the budget is at most 6, and a prompt
    // longer than the context gives 0.
    int64_t b = std::max<int64_t>(b0, k_min_output_budget);
    b = std::min<int64_t>(b, int64_t{ctx} - prompt);
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

GreedyRequest splice_request(const std::vector<int32_t> & prompt, const float * audio, int32_t n_audio, int32_t prefix,
                             const DecoderShape & shape, int32_t budget, int32_t end_token, bool flash, bool dump) {
    GreedyRequest r;
    // The request borrows the prompt and the audio, so both must outlive the decode.
    r.prompt = &prompt;
    r.audio = audio;
    r.shape.tokens = static_cast<int32_t>(prompt.size());
    r.shape.audio = n_audio;
    r.shape.prefix = prefix;
    // Derived, so the three parts always add up to the prompt. It turns negative when prefix and
    // audio exceed the prompt, which prefill_fits refuses.
    r.shape.suffix = r.shape.tokens - prefix - n_audio;
    r.shape.flash = flash;
    // A dump needs every position of the last block, so the narrowing to one column is switched
    // off for it.
    r.shape.last_only = !dump;
    r.budget = budget;
    r.end_token = end_token;
    r.hidden = shape.hidden;
    r.vocab = shape.vocab;
    r.dump = dump;
    return r;
}

void log_perf(const char * family, const SessionCore & s, const GreedyResult & r) {
    if (!env::flag("TRANSCRIBE_PERF_DEBUG")) return;
    int64_t steps_us = 0;
    for (int64_t us : r.step_us) steps_us += us;
    const size_t steps = r.step_us.size();
    // Zero without steps, for example when the prefill's token already ends the output, so the
    // averages print as 0 instead of dividing by zero.
    const double per_step = steps > 0 ? 1.0 / static_cast<double>(steps) : 0.0;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "%s perf breakdown: mel %.1f ms, encoder %.1f ms, prefill %.1f ms, step loop %.1f ms (%zu steps, %.2f ms "
            "per step, %.3f ms upload, %.3f ms argmax read), sum %.1f ms",
            family, s.mel_us / 1e3, s.encode_us / 1e3, r.prefill_us / 1e3, steps_us / 1e3, steps,
            steps_us / 1e3 * per_step, r.upload_us / 1e3 * per_step, r.readback_us / 1e3 * per_step,
            (s.mel_us + s.encode_us + s.decode_us) / 1e3);
}

// The session's limit can only shorten the model's positions; zero, a negative value or one at
// least as large leaves them in force.
int32_t context_limit(const transcribe_session & session, int32_t positions) {
    return session.n_ctx > 0 && session.n_ctx < positions ? session.n_ctx : positions;
}

transcribe_status record_stop(transcribe_session & session, StopReason stop) {
    // A repetition stop also counts as truncated, so it is tested first below; otherwise it would
    // be reported as a plain truncation.
    session.truncated = stop != STOP_END;
    session.repetition_stopped = stop == STOP_REPETITION;
    if (session.repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return session.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// The strict comparison keeps the lowest index on a tie, and an empty vector gives 0.
int32_t argmax_first(const std::vector<float> & values) {
    int32_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

transcribe_status decode_greedy(SessionCore & s, KvCache & cache, const DecoderGraphs & graphs,
                                const GreedyRequest & r, const DecodeTexts & texts, GreedyResult & out) {
    out = GreedyResult{};
    const int32_t t = r.shape.tokens;
    const int64_t t0 = ggml_time_us();
    std::vector<float> logits;
    // Chunking needs a chunk size below the prompt length and a chunk builder; otherwise the
    // prompt goes through in one graph, including when it would fit a single chunk.
    const bool chunked = r.chunk > 0 && r.chunk < t && graphs.chunk;
    const transcribe_status prefilled = chunked ? prefill_chunked(s, graphs, r, texts, logits)
                                                : prefill_whole(s, graphs, r, texts, logits);
    if (prefilled != TRANSCRIBE_OK) return prefilled;
    out.prefill_us = ggml_time_us() - t0;
    // Pushed before the budget is looked at, so a successful prefill yields one token even with a
    // budget of 0 or 1.
    out.tokens.push_back(argmax_first(logits));
    std::vector<int32_t> & tokens = out.tokens;

    StepGraph g;
    // The step graph over the first `window` cache rows, in a fresh context.
    const auto build = [&](int32_t window) -> transcribe_status {
        if (audio_lm::reset_compute_ctx(s, kStepMib) != TRANSCRIBE_OK) {
            log_if(TRANSCRIBE_LOG_ERROR, texts.step_context);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        g = graphs.step(s.graph_ctx.get(), window);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (const transcribe_status st = alloc_graph(s, g.graph, texts.step_site, texts.step_alloc);
            st != TRANSCRIBE_OK)
            return st;
        configure_sched_n_threads(s.sched, s.n_threads);
        return TRANSCRIBE_OK;
    };
    // A positive window_tokens starts with a smaller window than the budget needs. For t = 300 and
    // a budget of 2000 the full window is 4096; with window_tokens 500 it is 1024 and grows on
    // demand. Smaller windows make each step cheaper.
    const int32_t ahead = r.window_tokens > 0 ? r.window_tokens : std::max(r.budget, 0);
    int32_t window = pow2_window(t + ahead, cache.n_ctx);
    if (const transcribe_status st = build(window); st != TRANSCRIBE_OK) return st;
    // The mask is added to the attention scores: 0 leaves a cache row visible, minus infinity
    // removes it.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), closed);

    bool ended = tokens.back() == r.end_token, repeated = false;
    // i is both the position and the cache row of the token fed in, which is the last one in
    // tokens. At most budget - 1 steps run, and the final token is never fed, so its row stays
    // unwritten.
    for (int32_t i = t; !ended && static_cast<int32_t>(tokens.size()) < r.budget; ++i) {
        if (i >= window) {
            // Leaving here keeps ended false, so running out of window is reported below as a
            // budget stop.
            if (window >= r.window_limit) break;
            // Doubled up to the limit: from 1024 it goes to 2048, or to 1500 if that is the limit.
            window = static_cast<int32_t>(std::min<int64_t>(r.window_limit, int64_t{window} * 2));
            if (cache.n_ctx < window && r.grow) {
                // Rows 0 .. i-1 are filled at this point, and the counters are brought up to date
                // before r.grow runs. The step graph is rebuilt after the growth, never before, so
                // that it is made over the cache as it then stands.
                cache.n_keys = cache.n_values = i;
                if (const transcribe_status st = r.grow(window); st != TRANSCRIBE_OK) return st;
            }
            if (const transcribe_status st = build(window); st != TRANSCRIBE_OK) return st;
            // Rows opened so far stay open and the added ones start closed, matching the new
            // graph's wider mask input.
            mask.resize(static_cast<size_t>(window), closed);
        }
        const int64_t u0 = ggml_time_us();
        const int32_t token = tokens.back();
        const int64_t row = i;
        // The first step opens the prompt's rows and its own, 0 .. 300 for t = 300; each later
        // step adds just its own. Rows beyond stay closed because nothing has been written there
        // yet.
        if (i == t) std::fill(mask.begin(), mask.begin() + std::min(i + 1, window), open);
        else mask[static_cast<size_t>(i)] = open;
        upload(g.token, &token, sizeof token);
        upload(g.position, &i, sizeof i);
        upload(g.row, &row, sizeof row);
        upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
        const int64_t c0 = ggml_time_us();
        out.upload_us += c0 - u0;
        // The same allocated graph is computed again for each token until the window changes;
        // build has already set the thread count.
        if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
            log_if(TRANSCRIBE_LOG_ERROR, texts.step_compute, static_cast<int>(st));
            return TRANSCRIBE_ERR_BACKEND;
        }
        const int64_t c1 = ggml_time_us();
        out.step_us.push_back(c1 - c0);
        // Compared before the new token is pushed, so a value of 1 dumps the logits that choose
        // the second generated token.
        if (r.dump && r.dump_step_at > 0 && static_cast<int32_t>(tokens.size()) == r.dump_step_at) {
            const std::string name = "dec.logits_raw.gen" + std::to_string(r.dump_step_at);
            debug::dump_tensor(name.c_str(), g.logits, "dec.logits_raw.gen");
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        out.readback_us += ggml_time_us() - c1;
        tokens.push_back(next);
        ended = next == r.end_token;
        // An end token is a normal finish and skips the repetition check.
        if (!ended && stop_on_repetition(tokens, texts.guard, TRANSCRIBE_LOG_WARN)) {
            repeated = true;
            break;
        }
        // Tested after the token is stored, so an abort leaves the tokens so far in out. It also
        // takes precedence over an end token that arrived in the same step.
        if (r.abort_each_step && s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    }
    if (repeated) {
        out.stop = STOP_REPETITION;
    } else if (!ended) {
        out.stop = STOP_BUDGET;
        // Logged before the trimming, so the number is the count of tokens generated, not of those
        // kept.
        log_if(TRANSCRIBE_LOG_WARN, texts.truncated, static_cast<int>(tokens.size()));
        trim_repetition_at_budget_stop(tokens, texts.guard, TRANSCRIBE_LOG_WARN);
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
