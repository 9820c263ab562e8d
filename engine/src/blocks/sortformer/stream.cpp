/*
 * Drives the chunked diarisation of a mel stream. The advance loop asks for the next window,
 * checks that the view covers it, and runs the chunk: copy the mel frames, subsample them, join
 * them behind the cached and queued embeddings, infer probabilities over the whole, and update the
 * state. Both graphs of a chunk are built in one context that is replaced at the next chunk. The
 * state and the read position change only after the computations succeed, so a failed or aborted
 * chunk leaves both where they were.
 */
#include "blocks/sortformer/stream.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/graph.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "blocks/sortformer/head.h"

#include <ggml.h>

#include <algorithm>

namespace transcribe::sortformer {
namespace {

constexpr const char * kName = "sortformer";
// Room for the tensor and graph records of both of a chunk's graphs; the tensor data lives in the
// scheduler's buffers.
constexpr size_t kChunkCtxBytes = size_t{32} << 20;
constexpr size_t kGraphNodes = 8192;

// The chunk's graphs are dumped under this prefix while it lives.
struct ChunkPrefix {
    ChunkPrefix() { debug::push_name_prefix("stream.chunk"); }
    ~ChunkPrefix() { debug::pop_name_prefix(); }
    // A copy would pop the prefix a second time, so copying is ruled out.
    ChunkPrefix(const ChunkPrefix &) = delete;
    ChunkPrefix & operator=(const ChunkPrefix &) = delete;
};

// The output has time running fastest within each mel bin, as the graph input expects, whichever
// layout the view has. The caller must have checked that the window lies inside the view. With
// first_frame 100 and start 108, f0 is 8, and bin m starts at m * held + 8 in a mel-major view.
void copy_window(const DiarMelView & view, const DiarChunkWindow & w, std::vector<float> & out) {
    const int64_t n = w.end - w.start, M = view.M, held = view.end_frame - view.first_frame;
    out.resize(static_cast<size_t>(n * M));
    for (int64_t m = 0; m < M; ++m) {
        float * row = &out[static_cast<size_t>(m * n)];
        const int64_t f0 = w.start - view.first_frame;
        if (view.frame_major) {
            for (int64_t f = 0; f < n; ++f) row[f] = view.data[(f0 + f) * M + m];
        } else {
            std::copy_n(view.data + m * held + f0, n, row);
        }
    }
}

// The subsampled frames of the window into the scratch: 0, 4, 7 or 8.
transcribe_status pre_encode(DiarStreamScratch & sc, const DiarNet & net, ggml_backend_sched_t sched, int n_threads,
                             const conformer::ConvPolicy & policy, int64_t n, int & n_sub) {
    const int64_t M = net.hp.frontend.num_mels, E = net.hp.enc_d_model;
    Graph g(sc.graph_ctx.get());
    ggml_tensor * mel = g.input(GGML_TYPE_F32, "chunk.mel.in", n, M, 1, 1);
    ggml_tensor * out = conformer::build_pre_encode(g, net.encoder.pre_encode(), mel, policy, "chunk.pre_encode",
                                                    kName, nullptr);
    if (out == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Keeps the allocator from reusing this tensor's memory for a later node, so it can be read
    // after the computation.
    ggml_set_output(out);
    ggml_cgraph * graph = ggml_new_graph_custom(g.ctx, kGraphNodes, false);
    if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_build_forward_expand(graph, out);
    // Drops the allocation of the graph before, which the scheduler still holds.
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, graph, kName, sc.chunk_index, n)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(mel, sc.chunk_mel.data(), 0, sc.chunk_mel.size() * sizeof(float));
    if (const transcribe_status s =
            compute_graph(sched, graph, n_threads, "sortformer streaming: pre_encode compute failed");
        s != TRANSCRIBE_OK)
        return s;
    // The subsampled length is read from the graph, and run_chunk relies on it for the drop and
    // for N.
    n_sub = static_cast<int>(out->ne[1]);
    sc.chunk_emb.resize(static_cast<size_t>(n_sub * E));
    ggml_backend_tensor_get(out, sc.chunk_emb.data(), 0, sc.chunk_emb.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Conformer layers and head over the concatenation of N frames: 0, 4, 7 or 8.
transcribe_status infer(DiarStreamScratch & sc, const DiarNet & net, ggml_backend_sched_t sched, int n_threads,
                        const conformer::ConvPolicy & policy, int N) {
    const SortformerHParams & hp = net.hp;
    const int E = hp.enc_d_model;
    Graph g(sc.graph_ctx.get());
    ggml_tensor * concat = g.input(GGML_TYPE_F32, "stream.concat.in", E, N);
    ggml_tensor * pos = g.input(GGML_TYPE_F32, "stream.pos_emb.in", E, 2 * int64_t{N} - 1);
    ggml_tensor * x = build_conformer_layers(g, net, block_params(net, policy), concat, pos);
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_tensor * probs = build_head(g, hp, net.head, x);
    ggml_set_output(probs);
    ggml_cgraph * graph = ggml_new_graph_custom(g.ctx, kGraphNodes, false);
    if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_build_forward_expand(graph, probs);
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, graph, kName, sc.chunk_index, N)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // sc.inv_freq and sc.pos_table are scratch that keeps its capacity from chunk to chunk; the
    // contents are rewritten each time because N changes as the FIFO and cache grow.
    fill_position_table(E, N, sc.inv_freq, sc.pos_table);
    ggml_backend_tensor_set(concat, sc.concat.data(), 0, sc.concat.size() * sizeof(float));
    ggml_backend_tensor_set(pos, sc.pos_table.data(), 0, sc.pos_table.size() * sizeof(float));
    if (const transcribe_status s =
            compute_graph(sched, graph, n_threads, "sortformer streaming: infer compute failed");
        s != TRANSCRIBE_OK)
        return s;
    sc.concat_probs.resize(static_cast<size_t>(N) * hp.max_speakers);
    ggml_backend_tensor_get(probs, sc.concat_probs.data(), 0, sc.concat_probs.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// sc.state is read while the input is assembled and written only by the last call, so any earlier
// return leaves it as it was.
transcribe_status run_chunk(DiarStreamScratch & sc, const DiarNet & net, ggml_backend_sched_t sched, int n_threads,
                            const SortformerStreamParams & p, const DiarMelView & view, const DiarChunkWindow & w) {
    const int E = net.hp.enc_d_model, S = net.hp.max_speakers;
    sc.graph_ctx.reset();  // first, so two contexts never live at once
    // The last field is no_alloc: the context keeps descriptions only, and alloc_sched_graph has
    // to provide memory before any input is written.
    sc.graph_ctx.reset(ggml_init(ggml_init_params{kChunkCtxBytes, nullptr, true}));
    if (!sc.graph_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    copy_window(view, w, sc.chunk_mel);
    const conformer::ConvPolicy policy = conv_policy(net);
    int n_sub = 0;
    transcribe_status status = TRANSCRIBE_OK;
    {
        const ChunkPrefix prefix;
        status = pre_encode(sc, net, sched, n_threads, policy, w.end - w.start, n_sub);
    }
    if (status != TRANSCRIBE_OK) return status;
    // Leading frames that came from re-fed mel context are removed before the join: with 8
    // subsampled frames and a drop of 2, the last 6 remain. When nothing remains the chunk still
    // counts as done, and the caller moves on.
    if (w.drop > 0) {
        if (w.drop >= n_sub) return TRANSCRIBE_OK;  // nothing of this chunk is new
        sc.chunk_emb.erase(sc.chunk_emb.begin(), sc.chunk_emb.begin() + static_cast<ptrdiff_t>(w.drop) * E);
        n_sub -= w.drop;
    }
    SortformerStreamState & st = sc.state;
    const int N = st.spkcache_frames + st.fifo_frames + n_sub;
    // The order cache, FIFO, chunk is a contract with streaming_update_sync, which finds each
    // part's probabilities by these offsets.
    sc.concat.assign(st.spkcache.begin(), st.spkcache.end());
    sc.concat.insert(sc.concat.end(), st.fifo.begin(), st.fifo.end());
    sc.concat.insert(sc.concat.end(), sc.chunk_emb.begin(), sc.chunk_emb.end());
    {
        const ChunkPrefix prefix;
        status = infer(sc, net, sched, n_threads, policy, N);
    }
    if (status != TRANSCRIBE_OK) return status;
    // Outside the chunk's prefix: the compression dumps carry their own names.
    streaming_update_sync(st, p, S, E, sc.chunk_emb, n_sub, sc.concat_probs, N, w.L, w.R);
    return TRANSCRIBE_OK;
}

}  // namespace

// pos and the window bounds count mel frames, while the chunk and context lengths count subsampled
// frames and are multiplied by s. A negative total means the end is not known yet. False means
// there is no window to run now, either because the stream is finished or because more frames are
// needed.
bool next_chunk_window(const DiarStreamScratch & sc, const SortformerStreamParams & p, int64_t s,
                       const DiarMelView & view, int64_t total, DiarChunkWindow & w) {
    const int64_t pos = sc.next_frame;
    if (p.first_chunk_frames > 0) {
        if (pos >= total) return false;
        if (sc.chunk_index == 0) {
            w.start = 0;
            w.end = std::min<int64_t>(p.first_chunk_frames, total);
        } else {
            // Steps back to give the front some earlier frames, but never before frame 0. With pos
            // 100, a cache of 9, chunk_len 6 and s = 8, the window is 91 to 148 and the next chunk
            // starts at 148.
            w.start = std::max<int64_t>(pos - p.pre_encode_cache_frames, 0);
            w.end = std::min(pos + int64_t{p.chunk_len} * s, total);
            w.drop = p.drop_pre_encoded;
        }
        w.next = w.end;
        return true;
    }
    int64_t c = 0;
    if (total < 0) {
        c = pos + int64_t{p.chunk_len} * s;
        w.end = c + int64_t{p.chunk_right_context} * s;
        // While the end is unknown a chunk waits for its full right context. At pos 48 with
        // chunk_len 6, one frame of context and s = 8, it needs mel frames up to 104.
        if (view.end_frame < w.end) return false;
        w.R = p.chunk_right_context;
    } else {
        if (pos >= total) return false;
        c = std::min(pos + int64_t{p.chunk_len} * s, total);
        // Near the end the context shrinks to what is left, and its length in subsampled frames
        // rounds up: with total 100 and c = 96, r is 4 and R is (4 + 7) / 8 = 1.
        const int64_t r = std::min(total - c, int64_t{p.chunk_right_context} * s);
        w.end = c + r;
        w.R = static_cast<int>((r + s - 1) / s);
    }
    // The left context is shorter at the start of a stream, and empty at frame 0.
    const int64_t l = std::min(int64_t{p.chunk_left_context} * s, pos);
    w.start = pos - l;
    w.L = static_cast<int>((l + s / 2) / s);
    // The next chunk starts where the new frames end, so this chunk's right context is read again
    // as new frames.
    w.next = c;
    return true;
}

// Only the stream's state and position are renewed; the scratch buffers stay, since each chunk
// overwrites them. A negative E is taken as 0, because converted to size_t it would be enormous.
void DiarStreamScratch::reset(int E) {
    state = SortformerStreamState{};
    state.silence_mean.assign(static_cast<size_t>(std::max(E, 0)), 0.0f);
    next_frame = 0;
    chunk_index = 0;
}

transcribe_status diar_stream_advance(DiarStreamScratch & sc, const DiarNet & net, ggml_backend_sched_t sched,
                                      int n_threads, const SortformerStreamParams & p, const DiarMelView & view,
                                      int64_t total, SessionCore * abort_source) {
    const int64_t s = net.hp.enc_subsampling_factor;
    if (s < 1 || sched == nullptr || !stream_params_usable(p) || view.M != net.hp.frontend.num_mels)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The branch for a first chunk of its own length compares against total and sets neither L nor
    // R, so it needs a known end and no contexts.
    if (p.first_chunk_frames > 0 && !(total >= 0 && p.chunk_left_context == 0 && p.chunk_right_context == 0))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    for (;;) {
        DiarChunkWindow w;
        if (!next_chunk_window(sc, p, s, view, total, w)) return TRANSCRIBE_OK;
        if (abort_source != nullptr && abort_source->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // A live caller therefore has to keep the mel frames back to the next window's start,
        // including its left context, when it discards old ones.
        if (w.start < view.first_frame || w.end > view.end_frame || view.data == nullptr)
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (const transcribe_status status = run_chunk(sc, net, sched, n_threads, p, view, w); status != TRANSCRIBE_OK)
            return status;
        // Advanced only after the chunk succeeded, so a later call after an error or abort asks
        // for the same window.
        sc.next_frame = w.next;
        ++sc.chunk_index;
    }
}

transcribe_status run_diar_streaming_core(DiarStreamScratch & sc, const DiarNet & net, ggml_backend_sched_t sched,
                                          int n_threads, const SortformerStreamParams & p, const float * features,
                                          int32_t M, int64_t T, SessionCore * abort_source) {
    if (net.hp.enc_subsampling_factor < 1 || features == nullptr || sched == nullptr || p.chunk_len < 1)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    sc.reset(net.hp.enc_d_model);
    // One mel-major view covers the whole utterance from frame 0, and passing T as the total lets
    // the last chunks run with shortened contexts instead of waiting.
    const DiarMelView view{features, M, 0, T, false};
    return diar_stream_advance(sc, net, sched, n_threads, p, view, T, abort_source);
}

}  // namespace transcribe::sortformer
