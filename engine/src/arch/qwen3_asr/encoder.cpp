/*
 * Turns mel features into audio vectors for the decoder in two separately computed stages. The
 * timing record fixes the chunk and token counts first, the features are packed into padded
 * chunks, and the convolution stem runs over those with its result read back to host memory. The
 * transformer graphs take that result as a plain input beside the sinusoid table; they are only
 * built here, and filling and running them is left to the caller. Graph builders report failure
 * through null members of the returned record.
 */
#include "arch/qwen3_asr/encoder.h"

#include "base/backend.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/audio_lm/model.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::qwen3_asr {
namespace {

constexpr int kGroupChunks = 16;    // chunks per convolution chain
constexpr int kGraphChunks = 512;   // chunks per stem graph
constexpr int kEncoderNodes = 8192;
constexpr int kStemAllocSite = 594;

// Convolution, bias per output channel, GELU.
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    // Stride 2 with padding 1 halves time and frequency, rounding up. The bias becomes [1, 1, C,
    // 1] so that it broadcasts over time, frequency and chunks.
    ggml_tensor * y = ggml_conv_2d(ctx, w, x, 2, 2, 1, 1, 1, 1);  // [time, freq, C, n]
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// Adjacent pairs joined along the chunk dimension until one is left, so
// each value is copied about log2(groups) times.
ggml_tensor * concat_chunks(ggml_context * ctx, std::vector<ggml_tensor *> parts) {
    // Needs at least one part. An odd last part passes unjoined to the next round and stays last,
    // which preserves chunk order: 5 parts become 3, then 2, then 1.
    while (parts.size() > 1) {
        std::vector<ggml_tensor *> joined;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
        if (parts.size() % 2 == 1) joined.push_back(parts.back());
        parts = std::move(joined);
    }
    return parts.front();
}

// Stem output plus the position table of every chunk, cut to the first
// `keep` vectors: [D, keep] (or [D, T, B] when keep is 0).
ggml_tensor * add_positions(ggml_context * ctx, ggml_tensor * stem, ggml_tensor * pos, int64_t keep) {
    ggml_tensor * x = ggml_add(ctx, stem, pos);
    if (keep == 0) return x;
    // A node of its own either way: a staged reshape would read the sum's memory after it is reused.
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2]);
    // Cutting the tail is enough because only the last chunk holds padding: 3 chunks of 13 vectors
    // with keep 33 lose the final 6.
    return ggml_cont(ctx, keep < x->ne[1] ? ggml_view_2d(ctx, x, x->ne[0], keep, x->nb[1], 0) : x);
}

// The final norm and the projection.
ggml_tensor * project(const Graph & g, const QwenAsrWeights & w, ggml_tensor * x) {
    return g.linear(w.proj2_w, ggml_gelu_erf(g.ctx, g.linear(w.proj1_w, x, w.proj1_b)), w.proj2_b);
}

}  // namespace

// Each halving rounds up like one stem convolution, so 100 goes to 50, 25 and 13. A positive n
// leaves at least 1.
int aftercnn_len(int n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

// With n_window 50, 250 frames make 3 chunks of 100, the last holding 50. A full chunk yields 13
// vectors and the last one 7, so padded_tokens is 39 and valid_tokens 33. whole_tokens is 32,
// because rounding once differs from rounding per chunk, so it cannot replace valid_tokens.
EncoderTiming compute_encoder_timing(int n_mel_frames, const QwenAsrHParams & hp) {
    EncoderTiming t;
    if (n_mel_frames <= 0 || hp.enc_n_window <= 0) return t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * hp.enc_n_window;
    const auto frames = static_cast<uint32_t>(n_mel_frames), chunk = static_cast<uint32_t>(t.chunk_frames);
    // Unsigned, so the sum of two positive int32 values cannot overflow. An exact multiple adds no
    // chunk: 200 frames give 299 / 100 = 2.
    t.n_chunks = static_cast<int32_t>((chunk + frames - 1) / chunk);
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    t.tokens_per_chunk = aftercnn_len(t.chunk_frames);
    t.last_chunk_tokens = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.n_chunks * t.tokens_per_chunk;
    t.valid_tokens = t.last_chunk_tokens + (t.n_chunks - 1) * t.tokens_per_chunk;
    t.whole_tokens = aftercnn_len(n_mel_frames);
    return t;
}

void pack_mel_chunks(const float * mel, int n_mels, int n_mel_frames, const EncoderTiming & t,
                     std::vector<float> & out) {
    const size_t chunk = static_cast<size_t>(t.chunk_frames);
    // Negative counts are clamped before the cast would make them huge. The zeros written here
    // become the last chunk's padding, whatever out held before.
    out.assign(static_cast<size_t>(std::max(n_mels, 0)) * chunk * static_cast<size_t>(std::max(t.n_chunks, 0)), 0.0f);
    if (t.n_chunks < 1 || n_mels < 1) return;
    for (int i = 0; i < t.n_chunks; ++i) {
        const size_t frames = i == t.n_chunks - 1 ? static_cast<size_t>(t.last_chunk_frames) : chunk;
        for (int j = 0; j < n_mels; ++j) {
            // Source rows span the utterance, target rows one chunk. With 2 mels, 5 frames and
            // chunks of 4, mel 1 of chunk 1 reads from 5 + 4 = 9 and writes one value at (1 * 2 +
            // 1) * 4 = 12, leaving three zeros after it.
            const float * from = mel + static_cast<size_t>(j) * static_cast<size_t>(n_mel_frames) + i * chunk;
            float * to = out.data() + (static_cast<size_t>(i) * static_cast<size_t>(n_mels) + j) * chunk;
            std::copy(from, from + frames, to);
        }
    }
}

std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale) {
    std::vector<float> pe(static_cast<size_t>(std::max(channels, 0)) * static_cast<size_t>(std::max(length, 0)), 0.0f);
    if (channels <= 0 || length <= 0 || channels % 2 != 0) return pe;
    const int half = channels / 2;
    const double increment = std::log(max_timescale) / (half - 1);
    for (int p = 0; p < length; ++p) {
        float * row = pe.data() + static_cast<size_t>(p) * static_cast<size_t>(channels);
        for (int j = 0; j < half; ++j) {
            // With 4 channels and a timescale of 10000, row p is sin(p), sin(p / 10000), cos(p),
            // cos(p / 10000), so row 0 is 0, 0, 1, 1.
            const double angle = p * std::exp(-increment * j);
            row[j] = static_cast<float>(std::sin(angle));
            row[half + j] = static_cast<float>(std::cos(angle));
        }
    }
    return pe;
}

SubsampleGraph build_subsample_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                     int n_chunks) {
    SubsampleGraph out;
    if (ctx == nullptr || n_chunks <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)",
                static_cast<void *>(ctx), n_chunks);
        return out;
    }
    const int64_t frames = 2 * int64_t{hp.enc_n_window}, per_chunk = aftercnn_len(static_cast<int>(frames));
    ggml_tensor * in = Graph(ctx).input(GGML_TYPE_F32, "enc.mel_in", frames, hp.enc_num_mel_bins, 1, n_chunks);
    std::vector<ggml_tensor *> groups;
    for (int first = 0; first < n_chunks; first += kGroupChunks) {
        const int n = std::min(kGroupChunks, n_chunks - first);
        ggml_tensor * x = n_chunks <= kGroupChunks
                              ? in
                              : ggml_view_4d(ctx, in, in->ne[0], in->ne[1], 1, n, in->nb[1], in->nb[2], in->nb[3],
                                             static_cast<size_t>(first) * in->nb[3]);
        x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x);
        x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x);
        x = conv_gelu(ctx, w.conv2_w, w.conv2_b, x);
        // Buffer sizes elsewhere rely on aftercnn_len, so the real width must agree with it. A
        // mismatch returns a null output and graph, which run_subsample reports as
        // TRANSCRIBE_ERR_GGUF.
        if (x->ne[0] != per_chunk) {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(x->ne[0]), static_cast<long long>(per_chunk));
            return SubsampleGraph{in, nullptr, nullptr};
        }
        // [time, freq, C, n] -> [freq, C, time, n]: frequency fastest within a channel.
        x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
        // The reshape needs contiguous memory, hence the ggml_cont before it. Frequency and
        // channel merge into one feature row per time step for the conv_out product.
        x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
        groups.push_back(Graph(ctx).matmul(w.conv_out_w, x));
    }
    // Capacity grows with the number of groups: 40 chunks make 3, so 3 * 48 + 64 = 208. Operations
    // added to the chain must still fit, or ggml aborts while expanding the graph.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, static_cast<size_t>((n_chunks + 15) / 16) * 48 + 64, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr subsample: ggml_new_graph_custom failed");
        return SubsampleGraph{in, nullptr, nullptr};
    }
    out.input = in;
    out.output = concat_chunks(ctx, std::move(groups));
    ggml_set_name(out.output, "enc.subsample.pass");
    ggml_set_output(out.output);
    ggml_build_forward_expand(graph, out.output);
    out.graph = graph;
    return out;
}

transcribe_status run_subsample(QwenAsrSession & s, const QwenAsrModel & m, const float * packed, int n_chunks,
                                std::vector<float> & out) {
    const QwenAsrHParams & hp = m.hparams;
    const size_t in_chunk = 2 * static_cast<size_t>(hp.enc_n_window) * static_cast<size_t>(hp.enc_num_mel_bins);
    const size_t out_chunk = static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(aftercnn_len(2 * hp.enc_n_window));
    // Sized up front and filled group by group, so after a failure out may hold partial data.
    out.resize(static_cast<size_t>(n_chunks) * out_chunk);
    // 1100 chunks leave a rest of 76: the 512-chunk graph runs at 0 and 512, then a 76-chunk graph
    // once at 1024. An entry with count 0 is skipped, as happens below 512 chunks or at an exact
    // multiple.
    const int rest = n_chunks % kGraphChunks;
    // One graph for every full group of 512 chunks, one for the rest.
    for (const auto & [size, first, count] :
         {std::tuple{kGraphChunks, 0, n_chunks - rest}, std::tuple{rest, n_chunks - rest, rest}}) {
        if (count <= 0) continue;
        // Both graphs are built in the session's one context, which this loop does not clear, so
        // it needs room for the two.
        const SubsampleGraph g = build_subsample_graph(s.graph_ctx.get(), m.weights, hp, size);
        if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        // Drops the scheduler's previous allocation, which must happen before a new graph is
        // allocated. That one allocation then serves each pass of the inner loop.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", kStemAllocSite, -1))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                             "qwen3_asr run: subsample graph allocation failed \u2014 out of memory.");
        configure_sched_n_threads(s.sched, s.n_threads);
        for (int at = first; at < first + count; at += size) {
            ggml_backend_tensor_set(g.input, packed + static_cast<size_t>(at) * in_chunk, 0, ggml_nbytes(g.input));
            if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
                return log_error(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: subsample graph compute failed (%d)",
                                 static_cast<int>(st));
            ggml_backend_tensor_get(g.output, out.data() + static_cast<size_t>(at) * out_chunk, 0,
                                    static_cast<size_t>(size) * out_chunk * sizeof(float));
        }
    }
    return TRANSCRIBE_OK;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderTiming & t, bool flash) {
    EncoderGraph out;
    if (ctx == nullptr || t.n_chunks <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                t.n_chunks);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return out;
    }
    Graph g(ctx, 1e-5f, true);  // the intermediates are kept for the dumps
    const int64_t d = hp.enc_d_model;
    out.subsample_in = g.input(GGML_TYPE_F32, "enc.subsample.out", d, t.tokens_per_chunk, t.n_chunks);
    out.pos_in = g.input(GGML_TYPE_F32, "enc.pos_emb.in", d, t.tokens_per_chunk);
    ggml_tensor * x = g.stage(add_positions(ctx, out.subsample_in, out.pos_in, t.valid_tokens), "enc.pos_add.out",
                              "enc.pos_add");
    const size_t n = w.enc_blocks.size();
    for (size_t i = 0; i < n; ++i) {
        // No mask is needed: add_positions has already cut the padding, so every vector may attend
        // to the whole utterance.
        x = prenorm::block(g, x, nullptr, w.enc_blocks[i], hp.enc_n_heads, flash);
        if (i == 0) g.stage(x, "enc.block.0.out", "enc.block.0");
        // With a single block, block 0 is also the last and already staged, so n > 1 avoids a
        // second entry.
        if (i + 1 == n && n > 1) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            g.stage(x, name, "enc.block.last");
        }
    }
    x = g.stage(g.norm(x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out", "enc.ln_post");
    out.output = project(g, w, x);
    ggml_set_name(out.output, "enc.proj.out");
    ggml_set_output(out.output);
    ggml_build_forward_expand(graph, out.output);
    // Expanded explicitly so that a stage the output does not depend on is still computed. This
    // has to come before g.dumped is moved out.
    for (const DumpStage & stage : g.dumped) ggml_build_forward_expand(graph, stage.tensor);
    out.dumps = std::move(g.dumped);
    out.graph = graph;
    out.timing = t;
    return out;
}

BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, int chunks_max, int n_batch, bool flash) {
    BatchedEncoderGraph out;
    if (ctx == nullptr || chunks_max <= 0 || n_batch <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                chunks_max, n_batch);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    Graph g(ctx);
    const int64_t d = hp.enc_d_model, per_chunk = aftercnn_len(2 * hp.enc_n_window), tokens = per_chunk * chunks_max;
    // With 13 vectors per chunk, chunks_max 3 and 2 utterances, this is [d, 13, 6] and is later
    // reshaped to [d, 39, 2]. Chunk c of utterance b must therefore sit at index b * chunks_max +
    // c.
    out.subsample_in =
        g.input(GGML_TYPE_F32, "enc.subsample.out", d, per_chunk, int64_t{n_batch} * chunks_max);
    out.pos_in = g.input(GGML_TYPE_F32, "enc.pos_emb.in", d, per_chunk);
    // The dimension of size 1 lets the heads of an utterance share one mask. The caller must fill
    // it in the element type that flash selects.
    out.mask = g.input(flash ? GGML_TYPE_F16 : GGML_TYPE_F32, "enc.attn_mask.in", tokens, tokens, 1, n_batch);
    ggml_tensor * x = add_positions(ctx, out.subsample_in, out.pos_in, 0);
    x = ggml_reshape_3d(ctx, x, d, tokens, n_batch);
    for (const QwenAsrEncBlock & b : w.enc_blocks) x = prenorm::block(g, x, out.mask, b, hp.enc_n_heads, flash);
    // Padding is not cut here, since utterances differ in length: each gets T output vectors, of
    // which only its first valid_tokens are meaningful.
    out.output = project(g, w, g.norm(x, w.ln_post_w, w.ln_post_b));
    ggml_set_name(out.output, "enc.proj.out");
    ggml_set_output(out.output);
    ggml_build_forward_expand(graph, out.output);
    out.graph = graph;
    out.n_batch = n_batch;
    out.chunks_max = chunks_max;
    out.tokens_per_chunk = static_cast<int32_t>(per_chunk);
    out.tokens = static_cast<int32_t>(tokens);
    return out;
}

}  // namespace transcribe::qwen3_asr
