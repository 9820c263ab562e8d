/*
 * Turns one window of log-mel frames into tokens. emit_streaming_chunk takes a graph from
 * chunk_graph, sets its inputs, computes it, copies the cache outputs over the cache inputs and
 * gives the encoder frames to the RNN-T decoder. The graph points straight at the tensors that
 * init_streaming_caches allocates, so these must exist first and a graph serves just the record it
 * was built for. Position projections are filled after a chunk that needed the position input, and
 * the next chunk builds a graph that reads them. A failure once the caches begin to move is kept
 * in stream_failure.
 */
#include "arch/parakeet/chunk_emitter.h"

#include "arch/parakeet/encode.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/prompt.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

namespace transcribe::parakeet {
namespace {

// Contexts of these sizes are made with no_alloc, so the bytes hold tensor and graph headers;
// tensor data lives in back end buffers.
constexpr size_t kComputeMeta = size_t{16} << 20;
constexpr size_t kProjectionMeta = size_t{4} << 20;
// Each layer adds two nodes, a product and a copy, so 24 layers take 48 of the 512.
constexpr int kProjectionNodes = 512;

// Convolution inputs to cache per layer: the configured left context unless it is negative, else k
// - 1. A kernel of 9 with a context of -1 gives 8. A context of 0 is returned as it is, and
// init_streaming_caches then refuses it.
int32_t conv_taps(const ParakeetHParams & hp) {
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// Placed on both sides of a logged language, so that a null one prints without quotes and cannot
// be taken for a language of that name.
const char * quoted(const char * language) { return language != nullptr ? "\"" : ""; }

// Formats with a single %d are passed too: printf ignores the surplus layer argument. Names are
// cut at 95 characters.
std::string layer_name(const char * format, int32_t chunk, int32_t layer) {
    char name[96];
    std::snprintf(name, sizeof name, format, chunk, layer);
    return name;
}

// The first, middle and last layers, which the dumps follow.
std::vector<int32_t> dump_layers(int32_t layers) {
    std::vector<int32_t> out{0, layers / 2, layers - 1};
    // The list ascends, so dropping equal neighbours drops all repeats: two layers give 0, 1, 1
    // and then 0, 1.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void dump_caches(const std::vector<ggml_tensor *> & channel, const std::vector<ggml_tensor *> & time, int32_t chunk,
                 const char * direction, const char * stage) {
    // The time caches set the layer count; the channel list may be shorter or hold nulls, and such
    // entries are skipped.
    const int32_t layers = static_cast<int32_t>(time.size());
    for (int32_t i : dump_layers(layers)) {
        const std::string lc = layer_name((std::string("stream.chunk.%d.cache_lc_") + direction + "_%d").c_str(), chunk, i);
        const std::string lt = layer_name((std::string("stream.chunk.%d.cache_lt_") + direction + "_%d").c_str(), chunk, i);
        if (static_cast<size_t>(i) < channel.size() && channel[static_cast<size_t>(i)] != nullptr)
            debug::dump_tensor(lc.c_str(), channel[static_cast<size_t>(i)], stage);
        if (time[static_cast<size_t>(i)] != nullptr) debug::dump_tensor(lt.c_str(), time[static_cast<size_t>(i)], stage);
    }
}

// Mask values per pre-encoded frame: the caller's first, then the filler.
void set_mask(ggml_tensor * input, const float * values, int32_t count, float filler) {
    std::vector<float> mask(static_cast<size_t>(input->ne[1]), filler);
    // A negative count becomes 0 and a long one is cut to the tensor. With five frames, a count of
    // 3 and a filler of 1, the mask is the three given values and then 1, 1.
    const size_t given = std::min(static_cast<size_t>(std::max(count, 0)), mask.size());
    std::copy_n(values, given, mask.begin());
    ggml_backend_tensor_set(input, mask.data(), 0, mask.size() * sizeof(float));
}

// Every layer's linear_pos times the position table, kept so that later
// chunks of the same position count leave the position input out.
transcribe_status fill_projections(ParakeetSession & s, const ParakeetModel & m, int32_t positions) {
    ParakeetStreamingCaches & c = s.caches;
    const int32_t d = m.hparams.d_model;
    const size_t layers = m.weights.blocks.size();
    // The table is not computed here: s.positions must still hold what emit_streaming_chunk wrote
    // for this chunk's position input.
    if (s.positions.size() < static_cast<size_t>(positions) * static_cast<size_t>(d)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.positions.size(), positions, d);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // A cached graph may read the projection tensors released below, so it has to go first.
    s.stream_graph.invalidate();
    c.proj_buffer.reset();
    c.proj_ctx.reset();
    c.projections.assign(layers, nullptr);
    // Stays -1 until the values are computed, so an early return never leaves a length that
    // promises filled projections.
    c.proj_len = -1;
    c.proj_ctx.reset(ggml_init(ggml_init_params{(layers + 2) * ggml_tensor_overhead(), nullptr, true}));
    if (!c.proj_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < layers; ++i) {
        c.projections[i] = ggml_new_tensor_2d(c.proj_ctx.get(), GGML_TYPE_F32, d, positions);
        ggml_format_name(c.projections[i], "stream.pos_proj.%zu", i);
    }
    c.proj_buffer.reset(ggml_backend_alloc_ctx_tensors(c.proj_ctx.get(), m.plan.primary));
    if (!c.proj_buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

    ggml_context_ptr ctx(ggml_init(ggml_init_params{kProjectionMeta, nullptr, true}));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), kProjectionNodes, false);
    ggml_tensor * table = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, d, positions);
    ggml_set_name(table, "pos_proj.pos_emb.in");
    ggml_set_input(table);
    for (size_t i = 0; i < layers; ++i) {
        ggml_tensor * product = ggml_mul_mat(ctx.get(), m.weights.blocks[i].view().pos_w, table);
        ggml_build_forward_expand(graph, ggml_cpy(ctx.get(), product, c.projections[i]));
    }
    if (const transcribe_status st = ensure_scheduler(s, m, "parakeet stream"); st != TRANSCRIBE_OK) return st;
    // This drops the encoder graph's allocations, which is why the caller reads the encoder output
    // and carries the caches before it calls here. The projections have a buffer of their own and
    // outlive both resets.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "parakeet", 1, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(table, s.positions.data(), 0, ggml_nbytes(table));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    c.proj_len = positions;
    return TRANSCRIBE_OK;
}

// The graph of a chunk shape: the cached one while its key holds, else a new one.
transcribe_status chunk_graph(ParakeetSession & s, const ParakeetModel & m, int32_t frames, int32_t drop,
                              uint32_t type, bool masks) {
    ParakeetStreamingCaches & c = s.caches;
    StreamGraphCache & g = s.stream_graph;
    const bool dumping = debug::enabled();
    // Reuse needs the same shapes, type and masks, and also the same record: the graph holds
    // pointers to one record's tensors, so after a switch to another speaker's caches it would
    // read and update the wrong ones. Dumping rules reuse out.
    if (!dumping && g.valid && s.graph_ctx && s.sched != nullptr && g.frames == frames && g.drop == drop &&
        g.proj_len == c.proj_len && g.compute_type == type && g.masks == masks && g.identity == c.identity) {
        // A reused graph is still allocated again for each chunk, so its inputs hold nothing from
        // the last one and the caller must set them all.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.build.graph, "parakeet", 0, -1)) {
            g.invalidate();
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
        }
        return TRANSCRIBE_OK;
    }
    // The old build points into graph_ctx, so it is cleared before the context that owns its
    // tensors.
    g.invalidate();
    s.graph_ctx.reset();
    s.graph_ctx.reset(ggml_init(ggml_init_params{kComputeMeta, nullptr, true}));
    if (!s.graph_ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
    g.io = StreamingEncoderCacheIO{};
    g.io.channel_in = c.last_channel;
    g.io.time_in = c.last_time;
    g.io.key_in = c.last_k;
    g.io.value_in = c.last_v;
    g.io.pos_proj = c.projections;
    g.io.proj_len = c.proj_len;
    g.build = build_encoder_graph_streaming(s.graph_ctx.get(), m.weights, m.hparams, frames, drop, g.io, type,
                                            m.backend_name.c_str(), masks);
    if (g.build.output == nullptr || g.build.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    ++g.builds;
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
        if (s.sched == nullptr) return log_error(TRANSCRIBE_ERR_BACKEND, "parakeet stream: sched_new failed");
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.build.graph, "parakeet", 0, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
    // A graph with a position input gets no key, because the projections filled after its chunk
    // change what the next graph should read. With equal shapes throughout, the first chunk builds
    // with the input, the second builds with the projections, and the third reuses that graph.
    if (g.build.pos_emb_in == nullptr && !dumping) {
        g.frames = frames;
        g.drop = drop;
        g.proj_len = c.proj_len;
        g.compute_type = type;
        g.masks = masks;
        g.identity = c.identity;
        g.valid = true;
    }
    return TRANSCRIBE_OK;
}

transcribe_status fill_prompt(ParakeetSession & s, const ParakeetModel & m, ggml_tensor * input) {
    // A graph without a prompt input needs no language, so none is looked up.
    if (input == nullptr) return TRANSCRIBE_OK;
    const char * language = s.stream_language();
    const int32_t id = resolve_prompt_id(m.hparams, language);
    if (id < 0)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet stream: language %s%s%s not in prompt dictionary",
                         quoted(language), language != nullptr ? language : "<null>", quoted(language));
    const int prompts = static_cast<int>(input->ne[0]);
    std::vector<float> one_hot;
    if (!fill_prompt_one_hot(one_hot, prompts, static_cast<int>(input->ne[1]), 1, {id}))
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet stream: prompt_id %d out of range [0, %d)", id, prompts);
    ggml_backend_tensor_set(input, one_hot.data(), 0, ggml_nbytes(input));
    return TRANSCRIBE_OK;
}

// Copies each layer's cache outputs over the record's inputs: 0 or 8.
transcribe_status carry_caches(ParakeetSession & s) {
    ParakeetStreamingCaches & c = s.caches;
    const StreamingEncoderCacheIO & io = s.stream_graph.io;
    // Key outputs decide the form: with them keys, values and time are carried, without them
    // channel and time. The other tensors of the record are left as they are.
    const bool kv = !io.key_out.empty();
    const auto copy = [](ggml_tensor * from, ggml_tensor * to) {
        // An output that the scheduler gave no buffer has no data to copy.
        if (from == nullptr || from->buffer == nullptr || to == nullptr) return false;
        ggml_backend_tensor_copy(from, to);
        return true;
    };
    // Layers move one at a time: a failure at layer 5 leaves layers 0 to 4 already advanced, so
    // the caller cannot retry the chunk.
    for (size_t i = 0; i < c.last_time.size(); ++i) {
        const bool ok = kv ? copy(io.key_out[i], c.last_k[i]) && copy(io.value_out[i], c.last_v[i]) &&
                                 copy(io.time_out[i], c.last_time[i])
                           : copy(io.channel_out[i], c.last_channel[i]) && copy(io.time_out[i], c.last_time[i]);
        if (!ok)
            return log_error(TRANSCRIBE_ERR_BACKEND,
                             "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) \u2014 builder bug",
                             static_cast<int>(i), c.right);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Forgets the graph and its key but frees neither the compute context nor the scheduler; the
// builds count goes on.
void StreamGraphCache::invalidate() {
    build = EncoderBuild{};
    io = StreamingEncoderCacheIO{};
    frames = drop = proj_len = -1;
    compute_type = 0;
    masks = false;
    identity = 0;
    valid = false;
}

transcribe_status init_streaming_caches(ParakeetSession & s, const ParakeetModel & m) {
    ParakeetStreamingCaches & c = s.caches;
    // A second call keeps the tensors and their contents, so starting a stream over on the same
    // record also takes zeroing and a new fill.
    if (c.allocated()) return TRANSCRIBE_OK;
    const ParakeetHParams & hp = m.hparams;
    const int32_t layers = static_cast<int32_t>(m.weights.blocks.size()), d = hp.d_model;
    const int32_t cached = hp.att_context_left, taps = conv_taps(hp);
    if (layers < 1 || d < 1 || cached < 1 || taps < 1)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                         layers, d, cached, taps);
    // Headers for four tensors per layer and eight spare: 24 layers give 104.
    c.cache_ctx.reset(ggml_init(ggml_init_params{(4 * static_cast<size_t>(layers) + 8) * ggml_tensor_overhead(),
                                                 nullptr, true}));
    if (!c.cache_ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
    ggml_context * ctx = c.cache_ctx.get();
    const auto tensor = [&](const char * format, int32_t i, int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        ggml_format_name(t, format, i);
        return t;
    };
    c.last_channel.clear();
    c.last_time.clear();
    c.last_k.clear();
    c.last_v.clear();
    for (int32_t i = 0; i < layers; ++i) {
        // Both forms of attention cache are allocated, inputs as well as keys and values, since
        // the graph's outputs decide later which one carry_caches updates.
        c.last_channel.push_back(tensor("stream.cache.last_channel.%d", i, d, cached));
        c.last_time.push_back(tensor("stream.cache.last_time.%d", i, taps, d));
        c.last_k.push_back(tensor("stream.cache.last_k.%d", i, d, cached));
        c.last_v.push_back(tensor("stream.cache.last_v.%d", i, d, cached));
    }
    c.cache_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary));
    // The identity is still 0 here, so allocated() stays false and a later call tries again.
    if (!c.cache_buffer) {
        c.cache_ctx.reset();
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
    }
    // The attention mask hides frames that are not filled yet, but nothing here hides empty
    // convolution taps, so they have to start as zeros.
    ggml_backend_buffer_clear(c.cache_buffer.get(), 0);
    // One counter for the whole process, atomic because sessions may start on different threads.
    // It begins at 1, as 0 means unallocated, and a number is not given twice, so a new record
    // cannot match an old graph's key.
    static std::atomic<uint64_t> next_identity{1};
    c.identity = next_identity.fetch_add(1);
    c.fill = 0;
    c.consumed = 0;
    return TRANSCRIBE_OK;
}

// The caller has to reset fill itself, or the mask would go on admitting the zeroed frames as
// valid context.
void zero_streaming_caches(ParakeetStreamingCaches & caches) {
    if (caches.cache_buffer) ggml_backend_buffer_clear(caches.cache_buffer.get(), 0);
}

void reset_streaming_decoder_state(ParakeetSession & s, const ParakeetModel & m) {
    s.decoder_state.state.reset(static_cast<int>(m.host.predictor.layers.size()), m.host.predictor.hidden);
    // No token read yet: the predictor takes a zero vector for -1.
    s.decoder_state.last_token = -1;
    s.decoder_state.frames_decoded = 0;
    s.decoder_state.fresh = true;
}

// Row e holds one value per key, 0 where frame e may look and minus infinity elsewhere. Keys are
// grouped by c from the start of the cache, so the chunk begins on a group boundary only when
// cached is a multiple of c.
void fill_stream_attention_mask(std::vector<float> & mask, int32_t cached, int32_t frames, int32_t fill, int32_t left,
                                int32_t right) {
    const int32_t keys = cached + frames, c = right + 1, n = left / c;
    mask.assign(static_cast<size_t>(keys) * static_cast<size_t>(frames), -std::numeric_limits<float>::infinity());
    for (int32_t e = 0; e < frames; ++e) {
        const int32_t q = cached + e, g = q / c;
        // A frame sees its own group whole, look-ahead included, and n groups before it, but no
        // cache slot older than fill. With cached 4, frames 2, left 4, right 1 and fill 2: c is 2,
        // n is 2, frame 0 has q 4 and g 2, and keys 2 to 5 are open.
        const int32_t lo = std::max(cached - fill, std::max(g - n, 0) * c), hi = std::min((g + 1) * c, keys);
        for (int32_t j = lo; j < hi; ++j) mask[static_cast<size_t>(e) * static_cast<size_t>(keys) + static_cast<size_t>(j)] = 0.0f;
    }
}

transcribe_status emit_streaming_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int32_t frames,
                                       int32_t drop, int32_t new_frames, const float * speaker_mask,
                                       const float * background_mask, int32_t mask_count) {
    ParakeetStreamingCaches & c = s.caches;
    const ParakeetHParams & hp = m.hparams;
    const int32_t cached = hp.att_context_left, chunk = c.chunk_index;
    const bool dumping = debug::enabled();
    if (dumping) {
        const int64_t shape[2] = {hp.frontend.num_mels, frames};
        debug::dump_host_f32(layer_name("stream.chunk.%d.mel_in", chunk, 0).c_str(), mel,
                             int64_t{hp.frontend.num_mels} * frames, shape, 2, "streaming.mel_in");
        dump_caches(c.last_channel, c.last_time, chunk, "in", "streaming.cache_in");
    }
    const uint32_t type = compute_type(s);
    const bool masks = speaker_mask != nullptr && background_mask != nullptr;
    // Comes before any input is set, because allocation gives the input tensors their memory.
    if (const transcribe_status st = chunk_graph(s, m, frames, drop, type, masks); st != TRANSCRIBE_OK) return st;
    const EncoderBuild & b = s.stream_graph.build;
    const int64_t t0 = ggml_time_us();

    // Reads the tensor's full size, so mel must hold num_mels values for each of the `frames`
    // frames.
    ggml_backend_tensor_set(b.mel_in, mel, 0, ggml_nbytes(b.mel_in));
    if (masks && b.spk_mask != nullptr) {
        set_mask(b.spk_mask, speaker_mask, mask_count, 1.0f);
        set_mask(b.bg_mask, background_mask, mask_count, 0.0f);
    }
    const int32_t queries = static_cast<int32_t>(b.output->ne[1]);
    if (b.pos_emb_in != nullptr) {
        // The last argument is the farthest distance between two keys: 70 cached and 2 new frames
        // give 71. The table stays in s.positions for fill_projections.
        relative_positions(s.positions, hp.d_model, b.pos_emb_in->ne[1], cached + queries - 1);
        ggml_backend_tensor_set(b.pos_emb_in, s.positions.data(), 0, ggml_nbytes(b.pos_emb_in));
    }
    // Uses the fill from before this chunk; it grows only after the caches have been carried.
    fill_stream_attention_mask(s.mask, cached, queries, c.fill, c.left, c.right);
    ggml_backend_tensor_set(b.attn_mask_in, s.mask.data(), 0, ggml_nbytes(b.attn_mask_in));
    // A language that fails here returns with the caches and decoder untouched, so the stream is
    // not marked as failed.
    if (const transcribe_status st = fill_prompt(s, m, b.prompt_in); st != TRANSCRIBE_OK) return st;

    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, b.graph); st != GGML_STATUS_SUCCESS) {
        s.stream_graph.invalidate();
        return log_error(TRANSCRIBE_ERR_BACKEND, "parakeet stream: graph_compute failed (%d)", static_cast<int>(st));
    }
    const int32_t d = static_cast<int32_t>(b.output->ne[0]);
    s.encoder_output.resize(static_cast<size_t>(d) * static_cast<size_t>(queries));
    ggml_backend_tensor_get(b.output, s.encoder_output.data(), 0, s.encoder_output.size() * sizeof(float));
    if (dumping) {
        const int64_t one[1] = {d}, two[2] = {queries, d};
        debug::dump_host_f32(layer_name("stream.chunk.%d.enc_out", chunk, 0).c_str(), s.encoder_output.data(),
                             static_cast<int64_t>(s.encoder_output.size()), queries == 1 ? one : two,
                             queries == 1 ? 1 : 2, "streaming.enc_out");
        dump_caches(s.stream_graph.io.channel_out, s.stream_graph.io.time_out, chunk, "out", "streaming.cache_out");
    }
    // From here a failure leaves the caches ahead of the decoder: the stream
    // cannot go on until it begins again.
    if (const transcribe_status st = carry_caches(s); st != TRANSCRIBE_OK) return s.stream_failure = st;
    // Stops at the cache length: with 70 slots and 2 frames a chunk it is full after 35 chunks.
    c.fill = std::min(c.fill + queries, cached);
    // `b` refers to the build that fill_projections clears, so nothing below this block may use
    // it; queries and d were copied out for that reason.
    if (b.pos_emb_in != nullptr && c.proj_len != b.pos_emb_in->ne[1]) {
        if (const transcribe_status st = fill_projections(s, m, static_cast<int32_t>(b.pos_emb_in->ne[1]));
            st != TRANSCRIBE_OK) {
            // Losing the projections costs time, not correctness: the half-made set is dropped and
            // the next chunk computes its positions in the graph again.
            c.proj_buffer.reset();
            c.proj_ctx.reset();
            c.projections.clear();
            c.proj_len = -1;
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) \u2014 continuing without memoization",
                    transcribe_status_string(st));
        }
    }
    s.encode_us += ggml_time_us() - t0;
    if (dumping) {
        const float fill = static_cast<float>(c.fill);
        const int64_t shape[1] = {1};
        debug::dump_host_f32(layer_name("stream.chunk.%d.channel_len", chunk, 0).c_str(), &fill, 1, shape, 1,
                             "streaming.channel_len");
    }
    c.chunk_index += 1;
    ParakeetStreamingDecoderState & dec = s.decoder_state;
    const int64_t t1 = ggml_time_us();
    // The frames decoded so far become the offset of the new tokens: after three chunks of 2
    // frames, frame 0 of this one is frame 6 of the stream.
    const transcribe_status st =
        decode_rnnt_greedy_streaming(m.host, s.encoder_output.data(), queries, d, dec.state, dec.last_token,
                                     static_cast<int32_t>(dec.frames_decoded), s.n_threads, s.raw_tokens);
    s.decode_us += ggml_time_us() - t1;
    if (st != TRANSCRIBE_OK) return s.stream_failure = st;
    dec.fresh = false;
    // Encoder frames here, mel frames in consumed below; both move only after a successful decode.
    dec.frames_decoded += queries;
    c.consumed += new_frames;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
