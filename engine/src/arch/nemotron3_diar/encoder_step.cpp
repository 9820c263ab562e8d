/*
 * Turns audio into per-speaker probabilities one chunk at a time. stream_step makes mel frames
 * from the session's PCM, advance_chunks cuts them into chunks and runs one graph per chunk
 * through compute_chunk, and hand_out_rows passes finished rows on. A graph sees the rows held in
 * utt.state in front of the new frames, so chunks must run in order: streaming_update prepares
 * that state for the next one. Mel and PCM positions count from the start of the utterance, while
 * their buffers hold only a recent part, beginning at mel_start and pcm_start.
 */
#include "arch/nemotron3_diar/encoder_step.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/tiled_attention.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::nemotron3_diar {
namespace {

constexpr const char * kName = "nemotron3_diar";
constexpr size_t kGraphCtxBytes = size_t{32} << 20;
// Sizes both the scheduler and the graph, so a graph within its own capacity also fits the
// scheduler.
constexpr size_t kGraphNodes = 16384;

// Rotary queries and keys from the fused projection, then attention over every frame.
ggml_tensor * attention(const Graph & g, const Nemotron3DiarModel & m, ggml_tensor * qkv, ggml_tensor * positions) {
    ggml_context * ctx = g.ctx;
    const Nemotron3DiarHParams & hp = m.hparams;
    const int64_t D = hp.d_model, heads = hp.n_heads, d = D / heads, T = qkv->ne[1];
    const size_t f = sizeof(float);
    // A fused row holds 3 * D floats: queries, keys, values. Viewing the first 2 * D as 2 * heads
    // heads lets one rotation serve queries and keys. With D = 512 and 8 heads, d is 64, the view
    // has 16 heads and the values start at float 1024.
    ggml_tensor * qk = ggml_view_3d(ctx, qkv, d, 2 * heads, T, d * f, qkv->nb[1], 0);
    qk = ggml_rope_ext(ctx, qk, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, 0, hp.rope_base, 1.0f,
                       0.0f, 1.0f, 0.0f, 0.0f);
    // Per-head views [d, heads, T]: queries and keys of the rotated half, values of the rest.
    ggml_tensor * q = ggml_view_3d(ctx, qk, d, heads, T, qk->nb[1], qk->nb[2], 0);
    ggml_tensor * k = ggml_view_3d(ctx, qk, d, heads, T, qk->nb[1], qk->nb[2], static_cast<size_t>(heads * d) * f);
    ggml_tensor * v_heads = ggml_view_3d(ctx, qkv, d, heads, T, d * f, qkv->nb[1], static_cast<size_t>(2 * D) * f);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    if (m.tiled_attention) return ggml_reshape_3d(ctx, tiled_attention(ctx, q, k, v_heads, nullptr, scale), D, T, 1);
    q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [d, T, heads]
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    ggml_tensor * out = nullptr;
    if (m.use_flash_attn) {
        ggml_tensor * v = ggml_permute(ctx, v_heads, 0, 2, 1, 3);
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    } else {
        // Scores are [T, T, heads] with the keys along the first dimension, where the softmax
        // normalises. The null mask lets held and new frames attend to one another in both
        // directions.
        ggml_tensor * weights = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension of both operands, so the values become [T, d,
        // heads]. The product [d, T, heads] is then permuted back and made contiguous for the
        // reshape.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v_heads, 1, 2, 0, 3));
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, out, D, T, 1);
}

// Each encoder frame becomes U output frames through a kernel-3 convolution.
ggml_tensor * upsample(Graph & g, const Nemotron3DiarModel & m, ggml_tensor * e) {
    ggml_context * ctx = g.ctx;
    const Nemotron3DiarWeights & w = m.weights;
    const int64_t H = m.hparams.head_d_model, U = m.hparams.upsample_factor, T = e->ne[1];
    // im2col wants time first and channels second. Stride 1 and padding 1 give one column of 3 * H
    // values per encoder frame, so the length stays T and the convolution becomes a matrix
    // product.
    ggml_tensor * et = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, e, H, T)));
    ggml_tensor * cols = ggml_im2col(ctx, w.upsample_w, et, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
    ggml_tensor * kernel = ggml_reshape_2d(ctx, w.upsample_w, 3 * H, U * H);
    ggml_tensor * conv = g.stage(g.linear(kernel, ggml_reshape_2d(ctx, cols, 3 * H, T), w.upsample_b),
                                 "diar.subpixel_conv.out");
    // A row of U * H values splits into U neighbouring rows of H: with U = 8, encoder frame 5
    // becomes output frames 40 to 47. frame_predictions and the slicing in advance_chunks rely on
    // this order.
    return g.stage(ggml_reshape_3d(ctx, conv, H, U * T, 1), "diar.upsample.out");
}

// Mel frames [from, to) of the buffer, zero-padded to rows * sub frames.
void stage_mel(const Utterance & utt, int64_t from, int64_t to, int64_t frames, int n_mels, std::vector<float> & out) {
    out.assign(static_cast<size_t>(frames * n_mels), 0.0f);
    // from counts from the start of the utterance and must not lie below mel_start. With mel_start
    // 88, from 96 and 128 mels, copying begins at value 1024.
    const auto first = static_cast<size_t>((from - utt.mel_start) * n_mels);
    std::copy_n(utt.mel.begin() + static_cast<ptrdiff_t>(first), (to - from) * n_mels, out.begin());
}

// Builds, allocates, fills and computes one chunk's graph: 0 or 8.
transcribe_status compute_chunk(Nemotron3DiarSession & s, const Nemotron3DiarModel & m, Utterance & utt, int64_t from,
                                int64_t to, int T, bool dump, StepGraph & g) {
    const Nemotron3DiarHParams & hp = m.hparams;
    const int P = utt.state.cache_rows + utt.state.fifo_rows, T_cat = P + T;
    s.graph_ctx.reset();  // first, so two contexts never live at once
    s.graph_ctx.reset(ggml_init(ggml_init_params{kGraphCtxBytes, nullptr, true}));
    if (!s.graph_ctx) return TRANSCRIBE_ERR_BACKEND;
    g = build_step_graph(s.graph_ctx.get(), m, T, P, dump);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_BACKEND;
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kGraphNodes,
                                         false, true);
        if (s.sched == nullptr) return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kName, utt.chunks_processed, T_cat)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph alloc failed (T_cat=%d, B=%d)", kName, T_cat, 1);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Inputs can be written only after allocation: the no_alloc context gives the tensors no
    // memory of their own.
    stage_mel(utt, from, to, int64_t{T} * hp.subsampling_factor, hp.frontend.num_mels, s.mel_in);
    ggml_backend_tensor_set(g.mel_in, s.mel_in.data(), 0, s.mel_in.size() * sizeof(float));
    if (P > 0) {
        // Cache rows go before FIFO rows, and both before the new frames; advance_chunks skips c +
        // f rows of the results because of this layout.
        s.prev_in = utt.state.cache_emb;
        s.prev_in.insert(s.prev_in.end(), utt.state.fifo_emb.begin(), utt.state.fifo_emb.end());
        ggml_backend_tensor_set(g.prev_in, s.prev_in.data(), 0, s.prev_in.size() * sizeof(float));
    }
    s.positions.resize(static_cast<size_t>(T_cat));
    for (int i = 0; i < T_cat; ++i) s.positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: step compute failed", kName);
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

// The mean over each encoder frame's U output frames, per speaker.
void frame_predictions(const std::vector<float> & probs, int T_cat, int U, int S, std::vector<float> & out) {
    out.assign(static_cast<size_t>(T_cat) * S, 0.0f);
    for (int i = 0; i < T_cat; ++i) {
        for (int j = 0; j < S; ++j) {
            float sum = 0.0f;
            // Frame i covers rows i * U to i * U + U - 1. With U = 2 and values 0.2 and 0.6 the
            // mean is 0.4.
            for (int u = 0; u < U; ++u) sum += probs[(static_cast<size_t>(i) * U + u) * S + j];
            out[static_cast<size_t>(i) * S + j] = sum / static_cast<float>(U);
        }
    }
}

}  // namespace

StepGraph build_step_graph(ggml_context * ctx, const Nemotron3DiarModel & m, int T, int P, bool dump) {
    const Nemotron3DiarHParams & hp = m.hparams;
    const Nemotron3DiarWeights & w = m.weights;
    StepGraph out;
    if (T < 1 || P < 0 || w.blocks.size() != static_cast<size_t>(hp.n_layers)) return out;
    const int64_t D = hp.d_model, T_cat = int64_t{P} + T;
    Graph g(ctx, hp.layer_norm_eps, dump);
    g.int8 = m.int8.empty() ? nullptr : &m.int8;

    // One input row is sub mel frames laid end to end, as stage_mel writes them: 128 mels and sub
    // = 8 make 1024 values.
    out.mel_in = g.input(GGML_TYPE_F32, "step.mel.in", int64_t{hp.feat_in} * hp.subsampling_factor, T);
    if (P > 0) out.prev_in = g.input(GGML_TYPE_F32, "step.prev.in", D, P);
    out.positions = g.input(GGML_TYPE_I32, "step.positions", T_cat);

    out.proj_out = g.stage(g.matmul(w.pre_encode_w, out.mel_in), "enc.pre_encode.out");
    // Read back after the run, so it is marked as an output; otherwise the allocator could reuse
    // its memory for a later tensor.
    ggml_set_output(out.proj_out);
    // Held rows join before the norm, so what the cache keeps must be raw projections, not encoder
    // output.
    ggml_tensor * x = out.prev_in != nullptr ? ggml_concat(ctx, out.prev_in, out.proj_out, 1) : out.proj_out;
    x = g.stage(g.norm(x, w.embed_norm_w, w.embed_norm_b), "enc.embed_norm.out");
    for (size_t n = 0; n < w.blocks.size(); ++n) {
        const Nemotron3DiarBlock & blk = w.blocks[n];
        ggml_tensor * qkv = g.matmul(blk.qkv_w, g.norm(x, blk.norm_1_w, blk.norm_1_b));
        x = ggml_add(ctx, x, g.linear(blk.out_w, attention(g, m, qkv, out.positions), blk.out_b));
        ggml_tensor * h = g.linear(blk.ff_in_w, g.norm(x, blk.norm_2_w, blk.norm_2_b), blk.ff_in_b);
        x = ggml_add(ctx, x, g.linear(blk.ff_out_w, ggml_gelu_erf(ctx, h), blk.ff_out_b));
        char name[48];
        std::snprintf(name, sizeof name, "enc.layers.%zu.out", n);
        g.stage(x, name);
    }
    x = g.stage(g.norm(x, w.final_norm_w, w.final_norm_b), "enc.final_norm.out");
    ggml_tensor * e = g.stage(g.linear(w.encoder_proj_w, x, w.encoder_proj_b), "diar.encoder_proj.out");
    ggml_tensor * h = ggml_relu(ctx, upsample(g, m, e));
    h = ggml_relu(ctx, g.linear(w.fc1_w, h, w.fc1_b));
    ggml_tensor * logits = g.stage(g.linear(w.spk_head_w, h, w.spk_head_b), "diar.logits");
    out.probs = ggml_sigmoid(ctx, logits);
    ggml_set_output(out.probs);

    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(out.graph, out.probs);
    ggml_build_forward_expand(out.graph, out.proj_out);
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(out.graph, d.tensor);
    out.dumped = std::move(g.dumped);
    return out;
}

transcribe_status advance_chunks(Nemotron3DiarSession & s, const Nemotron3DiarModel & m, Utterance & utt,
                                 int64_t total) {
    const Nemotron3DiarHParams & hp = m.hparams;
    const StreamParams & p = utt.params;
    const int sub = hp.subsampling_factor, S = hp.max_speakers, U = hp.upsample_factor, D = hp.d_model;
    for (;;) {
        const int64_t start = utt.next_chunk_start;
        const int64_t left = std::min<int64_t>(int64_t{p.chunk_left_context} * sub, start);
        int64_t chunk_end = 0, end = 0;
        int R = 0;
        if (total < 0) {
            // Streaming waits for a full chunk and its full right context. With sub = 8, chunk_len
            // 6 and right context 1, the chunk from frame 48 ends at 96 and needs 104 frames.
            // Having too few is no error: a later call resumes here.
            chunk_end = start + int64_t{p.chunk_len} * sub;
            end = chunk_end + int64_t{p.chunk_right_context} * sub;
            if (utt.mel_frames < end) return TRANSCRIBE_OK;
            R = p.chunk_right_context;
        } else {
            if (total <= start) return TRANSCRIBE_OK;
            // Finishing takes what is left. With total = 90 the same chunk ends at 90, tail and R
            // are 0, and the next pass returns because start has reached total.
            chunk_end = std::min(total, start + int64_t{p.chunk_len} * sub);
            const int64_t tail = std::min(total - chunk_end, int64_t{p.chunk_right_context} * sub);
            end = chunk_end + tail;
            R = static_cast<int>((tail + sub - 1) / sub);
        }
        // Tested before utt is touched, so an abort leaves the state as the last complete chunk
        // left it.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const bool dump = utt.chunks_processed == 0 && debug::enabled() &&
                          switch_on("TRANSCRIBE_NEMOTRON3_DIAR_ENCODER_DUMP");
        const int L = static_cast<int>((left + sub / 2) / sub);
        // Rounds up so that an incomplete last group still gets a row, zero-padded by stage_mel.
        // For start 48, left 8 and end 90 this is (42 + 8 + 7) / 8 = 7 rows, of which L = 1 is
        // context.
        const int T = static_cast<int>((end - start + left + sub - 1) / sub);
        // Taken before streaming_update, which may change the counts; the slice below needs those
        // this graph was built with.
        const int c = utt.state.cache_rows, f = utt.state.fifo_rows, T_cat = c + f + T;

        StepGraph g;
        if (const transcribe_status st = compute_chunk(s, m, utt, start - left, end, T, dump, g); st != TRANSCRIBE_OK)
            return st;
        if (dump) dump_stages(g.dumped);
        s.proj_out.resize(static_cast<size_t>(T) * D);
        ggml_backend_tensor_get(g.proj_out, s.proj_out.data(), 0, s.proj_out.size() * sizeof(float));
        s.probs_raw.resize(static_cast<size_t>(U) * T_cat * S);
        ggml_backend_tensor_get(g.probs, s.probs_raw.data(), 0, s.probs_raw.size() * sizeof(float));

        std::vector<float> preds;
        frame_predictions(s.probs_raw, T_cat, U, S, preds);
        streaming_update(utt.state, p, S, D, s.proj_out.data(), T, preds.data(), L, R, m.sil_emb);
        const int C = T - L - R;
        const auto row_width = static_cast<size_t>(S);
        // Skips held rows and left context; the count leaves off the right context, which belongs
        // to a later chunk. With c + f + L = 121, U = 8, S = 4 and C = 6, first is 3872 and count
        // is 192, or 48 rows.
        const auto first = static_cast<size_t>(c + f + L) * U * row_width;
        const auto count = static_cast<size_t>(std::max(C, 0)) * U * row_width;
        utt.state.output_rows.insert(utt.state.output_rows.end(), s.probs_raw.begin() + static_cast<ptrdiff_t>(first),
                                     s.probs_raw.begin() + static_cast<ptrdiff_t>(first + count));
        utt.state.output_frames += std::max(C, 0) * U;

        utt.next_chunk_start = chunk_end;
        utt.chunks_processed += 1;
        // The next chunk starts at chunk_end and reads back no further than this. Near the
        // beginning keep is not above mel_start and nothing is erased.
        const int64_t keep = chunk_end - int64_t{p.chunk_left_context} * sub;
        if (keep > utt.mel_start) {
            utt.mel.erase(utt.mel.begin(), utt.mel.begin() + static_cast<ptrdiff_t>((keep - utt.mel_start) * hp.frontend.num_mels));
            utt.mel_start = keep;
        }
    }
}

void hand_out_rows(Utterance & utt, const Nemotron3DiarModel & m, DiarizeProbs & out) {
    const int S = m.hparams.max_speakers;
    const int64_t queued = static_cast<int64_t>(utt.state.output_rows.size()) / std::max(S, 1);
    // output_frames - queued rows were handed out before, and one row is counted per mel frame.
    // With 100 mel frames, 104 rows made and 24 queued, 80 are already out and n = 20, which cuts
    // the last 4.
    const int64_t n =
        std::max<int64_t>(0, std::min<int64_t>(utt.mel_frames, utt.state.output_frames) + queued - utt.state.output_frames);
    utt.state.output_rows.resize(static_cast<size_t>(n) * S);
    out.probabilities.clear();
    std::swap(out.probabilities, utt.state.output_rows);
    out.n_frames = static_cast<int32_t>(n);
    out.n_speakers = S;
    out.ms_per_frame = static_cast<double>(m.hparams.output_hop) * 1000.0 / m.hparams.frontend.sample_rate;
}

transcribe_status stream_step(Nemotron3DiarSession & s, const Nemotron3DiarModel & m, bool final, DiarizeProbs & out) {
    const Nemotron3DiarHParams & hp = m.hparams;
    Utterance & utt = s.utt;
    const int64_t hop = hp.frontend.hop_length, half = hp.frontend.n_fft / 2, Ns = s.total_samples;
    const int64_t t0 = ggml_time_us();
    int64_t F = Ns / hop;
    // Frame t counts as ready once t * hop + half samples have arrived. With hop 160, n_fft 512
    // and 1600 samples, F = min(10, 1344 / 160 + 1) = 9: frame 8 needs 1536 samples, frame 9 would
    // need 1696. The final call no longer waits for them.
    if (!final) F = Ns < half ? 0 : std::min(F, (Ns - half) / hop + 1);
    const int64_t M = utt.mel_frames;
    if (F > M) {
        // Starts two hops early so that the first new frame has real samples to its left; the
        // repeated frames are skipped through first. With M = 50 and hop 160, s0 is 7680 and first
        // is 2.
        const int64_t s0 = std::max<int64_t>(0, (M - 2) * hop);
        if (s0 < s.pcm_start) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        int n_mels = 0, frames = 0;
        const float * from = s.pcm.data() + (s0 - s.pcm_start);
        if (const transcribe_status st =
                m.mel->compute(from, static_cast<size_t>(Ns - s0), s.stream_mel, n_mels, frames, s.n_threads, 0);
            st != TRANSCRIBE_OK)
            return st;
        const int64_t first = M - s0 / hop;
        if (first + (F - M) > frames) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        for (int64_t t = first; t < first + (F - M); ++t) {
            // The front end returns values mel by mel, while utt.mel stores whole frames one after
            // another, which stage_mel and the erase in advance_chunks count on.
            for (int k = 0; k < n_mels; ++k) utt.mel.push_back(s.stream_mel[static_cast<size_t>(k) * frames + t]);
        }
        utt.mel_frames = F;
    }
    // Matches s0 of the next call: dropping more samples would make that call fail its pcm_start
    // check.
    const int64_t drop_before = std::max<int64_t>(0, hop * (utt.mel_frames - 2));
    if (drop_before > s.pcm_start) {
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<ptrdiff_t>(drop_before - s.pcm_start));
        s.pcm_start = drop_before;
    }
    const int64_t t1 = ggml_time_us();
    s.mel_us = t1 - t0;
    const transcribe_status st = advance_chunks(s, m, utt, final ? utt.mel_frames : -1);
    s.encode_us = ggml_time_us() - t1;
    // On failure nothing is handed out, and rows of chunks that did finish stay queued in
    // utt.state.
    if (st != TRANSCRIBE_OK) return st;
    hand_out_rows(utt, m, out);
    if (debug::enabled()) s.returned.insert(s.returned.end(), out.probabilities.begin(), out.probabilities.end());
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::nemotron3_diar
