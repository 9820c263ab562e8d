/*
 * Turns the samples of one utterance into audio embeddings in two stages of graph runs. Each chunk
 * goes through the front end and an encoder graph, and its frames that cover real audio are
 * gathered in host memory; one adaptor graph then merges and projects all of them at once. Both
 * graphs use the session's single compute context and scheduler, so each must be built, allocated,
 * filled, computed and read back before the next one is started.
 */
#include "arch/moss/encoder.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/prenorm_block.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>

namespace transcribe::moss {
namespace {

// Node capacities are fixed when a graph is created. The encoder's must cover all its blocks plus
// any dump tensors, so it has to grow if blocks gain operations.
constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;
constexpr size_t kGraphMib = 16;

ggml_cgraph * new_graph(ggml_context * ctx, int nodes, const char * what) {
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
    return graph;
}

// The reset drops the allocation of the previous graph. Input tensors have no storage until this
// returns true, so they are filled afterwards.
bool alloc(MossSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, "moss", site, -1);
}

transcribe_status run_graph(MossSession & s, ggml_cgraph * graph, const char * failure) {
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s", failure);
    return TRANSCRIBE_OK;
}

}  // namespace

// Used both to predict prompt lengths and to decide how many frames of a chunk to keep, so the two
// agree on rounding.
int32_t audio_token_length(int64_t n_samples, const MossHParams & hp) {
    // The 2 is the stride of the second convolution. With a hop of 160 and a merge of 4 a step is
    // 1280 samples: 1280 samples give 1 token, 1281 give 2 and 16000 give 13.
    const int64_t step = 2 * int64_t{hp.frontend.mel.hop_length} * hp.merge_size;
    if (n_samples <= 0 || step <= 0) return 0;
    return static_cast<int32_t>((n_samples - 1) / step + 1);
}

int64_t chunk_samples(const MossHParams & hp) {
    // The fallback at 16000 Hz is 480000 samples.
    return hp.frontend.n_samples > 0 ? hp.frontend.n_samples : 30 * int64_t{hp.frontend.mel.sample_rate};
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t n_frames,
                                 bool flash) {
    EncoderGraph r;
    // An odd frame count is refused because the stride of 2 must yield exactly n_frames / 2
    // positions for the addition below.
    if (ctx == nullptr || n_frames <= 0 || n_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_frames);
        return r;
    }
    const int32_t t = n_frames / 2;
    if (t > hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", t,
                hp.enc_max_source_positions);
        return r;
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    r.mel = g.input(GGML_TYPE_F32, "enc.mel.in", n_frames, hp.enc_num_mel_bins);
    ggml_tensor * x = prenorm::conv_gelu(g, r.mel, w.conv0_w, w.conv0_b, 1);
    // The transpose puts the channels first in memory, as the position table and the blocks
    // expect; ggml_cont makes the transposed view contiguous.
    x = ggml_cont(ctx, ggml_transpose(ctx, prenorm::conv_gelu(g, x, w.conv1_w, w.conv1_b, 2)));  // [d, T]
    // A view of the first t rows of the table, without a copy. The check on t above keeps it
    // inside the table.
    ggml_tensor * pos = ggml_view_2d(ctx, w.pos_emb, w.pos_emb->ne[0], t, w.pos_emb->nb[1], 0);
    x = g.stage(ggml_add(ctx, x, pos), "enc.pos_add.out", "enc.pos_add");
    const int32_t n = hp.enc_n_layers;
    for (int32_t i = 0; i < n; ++i) {
        x = prenorm::block(g, x, nullptr, w.enc_blocks[static_cast<size_t>(i)], hp.enc_n_heads, flash);
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        // Only the first and last block are named stages. With a single block the first branch
        // wins and no last stage is recorded.
        if (i == 0) x = g.stage(x, "enc.block.0.out", "enc.block.0");
        else if (i == n - 1) x = g.stage(x, name.c_str(), "enc.block.last");
    }
    r.output = g.stage(g.norm(x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out", "enc.ln_post");
    // Marked as an output so that the allocator does not reuse its memory before encode_one reads
    // it.
    ggml_set_output(r.output);
    r.graph = new_graph(ctx, kEncoderNodes, "moss encoder");
    if (r.graph == nullptr) return EncoderGraph{};
    ggml_build_forward_expand(r.graph, r.output);
    // Dump tensors are expanded as well, so that they are computed even where the output does not
    // depend on them.
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(r.graph, d.tensor);
    r.dumps = std::move(g.dumped);
    return r;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t n_frames) {
    AdaptorGraph r;
    const int32_t merge = hp.merge_size;
    if (ctx == nullptr || n_frames < 1 || merge < 1 || n_frames % merge != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", n_frames, merge);
        return r;
    }
    // This norm takes the decoder's epsilon, unlike the encoder graph with its fixed 1e-5.
    Graph g(ctx, hp.dec_rms_norm_eps, debug::enabled());
    const int64_t d = hp.enc_d_model;
    r.tokens = n_frames / merge;
    r.frames = g.input(GGML_TYPE_F32, "enc.merge.in", d, n_frames);
    // Token k is frames k x merge .. k x merge + merge - 1 side by side, earliest first.
    ggml_tensor * x = g.stage(ggml_cont(ctx, ggml_reshape_2d(ctx, r.frames, d * merge, r.tokens)), "enc.merge.out",
                              "enc.merge");
    // The first layer maps merged frames to the decoder's width and the second keeps that width.
    x = ggml_silu(ctx, g.linear(w.adaptor_fc1_w, x, w.adaptor_fc1_b));
    x = g.linear(w.adaptor_fc2_w, x, w.adaptor_fc2_b);
    r.output = g.stage(g.norm(x, w.adaptor_norm_w, w.adaptor_norm_b), "enc.adaptor.out", "enc.adaptor");
    ggml_set_output(r.output);
    r.graph = new_graph(ctx, kAdaptorNodes, "moss adaptor");
    if (r.graph == nullptr) return AdaptorGraph{};
    ggml_build_forward_expand(r.graph, r.output);
    for (const DumpStage & dd : g.dumped) ggml_build_forward_expand(r.graph, dd.tensor);
    r.dumps = std::move(g.dumped);
    return r;
}

// The caller's pcm is only read. On failure n_tokens and out are left untouched, but the time
// counters may already hold the chunks that were finished.
transcribe_status encode_one(MossSession & s, const MossModel & m, const float * pcm, int n_samples, bool dump,
                             std::vector<float> & out, int32_t & n_tokens, int64_t & mel_us, int64_t & encode_us) {
    const MossHParams & hp = m.hparams;
    const int64_t chunk = chunk_samples(hp);
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    if (n_samples < 1) return log_error(TRANSCRIBE_ERR_GGUF, "moss encode: bad T_trim_total=%d", 0);
    const int64_t d = hp.enc_d_model;
    // The buffer has the full chunk length even for short audio, so each pass hands the front end
    // the same number of samples.
    std::vector<float> kept, padded(static_cast<size_t>(chunk));
    for (int64_t at = 0; at < n_samples; at += chunk) {
        // At 16000 Hz with 30 s chunks, 70 s of audio gives chunks of 480000, 480000 and 160000
        // real samples.
        const int64_t real = std::min<int64_t>(n_samples - at, chunk);
        const int32_t tokens = audio_token_length(real, hp);
        if (tokens < 1)
            return log_error(TRANSCRIBE_ERR_GGUF, "moss encode: degenerate token_len for chunk (real_len=%d)",
                             static_cast<int>(real));
        // Without the clearing, a short last chunk would be followed by samples left from the
        // chunk before it.
        std::fill(padded.begin(), padded.end(), 0.0f);
        std::copy_n(pcm + at, real, padded.begin());
        const int64_t t0 = ggml_time_us();
        int n_mels = 0, n_frames = 0;
        if (const transcribe_status st =
                m.frontend->compute(padded.data(), padded.size(), s.features, n_mels, n_frames, s.n_threads, 0);
            st != TRANSCRIBE_OK)
            return log_error(st, "moss encode: mel compute failed (%s)", transcribe_status_string(st));
        mel_us += ggml_time_us() - t0;
        // Only the first chunk is dumped, so later chunks do not write the same stage names again.
        const bool first = at == 0 && dump && debug::enabled();
        if (first) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        // This invalidates the tensors of the previous pass, which is why its output was copied to
        // the host first.
        if (audio_lm::reset_compute_ctx(s, kGraphMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        const EncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, n_frames, s.flash_encoder);
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (!alloc(s, g.graph, 586)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // The byte count comes from the tensor, not from the features, so the features must hold
        // at least n_frames times enc_num_mel_bins floats; check_bounds ties the two mel counts
        // together.
        ggml_backend_tensor_set(g.mel, s.features.data(), 0, ggml_nbytes(g.mel));
        const int64_t t1 = ggml_time_us();
        if (const transcribe_status st = run_graph(s, g.graph, "moss encode: encoder graph compute failed");
            st != TRANSCRIBE_OK)
            return st;
        encode_us += ggml_time_us() - t1;
        if (first) dump_stages(g.dumps);
        // Frames computed from padding are cut off. With a step of 1280 and a merge of 4, 160000
        // real samples give 125 tokens, so the first 500 frames are kept.
        const int32_t keep = tokens * hp.merge_size, frames = static_cast<int32_t>(g.output->ne[1]);
        if (frames < keep)
            return log_error(TRANSCRIBE_ERR_GGUF, "moss encode: keep_cols=%d > T_whisper=%d", keep, frames);
        const size_t before = kept.size();
        kept.resize(before + static_cast<size_t>(keep * d));
        // Frames lie one after another, d floats each, so a single read from offset 0 takes
        // exactly the leading frames.
        ggml_backend_tensor_get(g.output, kept.data() + before, 0, static_cast<size_t>(keep * d) * sizeof(float));
    }
    // Each chunk adds a multiple of merge_size frames, so no audio token mixes frames of two
    // chunks.
    const auto total = static_cast<int32_t>(kept.size() / static_cast<size_t>(d));
    if (total < 1 || total % hp.merge_size != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss encode: bad T_trim_total=%d", total);
    if (audio_lm::reset_compute_ctx(s, kGraphMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const AdaptorGraph a = build_adaptor_graph(s.graph_ctx.get(), m.weights, hp, total);
    if (a.graph == nullptr || a.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc(s, a.graph, 646)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(a.frames, kept.data(), 0, ggml_nbytes(a.frames));
    const int64_t t2 = ggml_time_us();
    if (const transcribe_status st = run_graph(s, a.graph, "moss encode: adaptor graph compute failed");
        st != TRANSCRIBE_OK)
        return st;
    encode_us += ggml_time_us() - t2;
    if (dump) dump_stages(a.dumps);
    n_tokens = a.tokens;
    // Unlike the counters, out is replaced rather than appended to.
    out.resize(static_cast<size_t>(a.tokens) * static_cast<size_t>(hp.dec_hidden));
    ggml_backend_tensor_get(a.output, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
