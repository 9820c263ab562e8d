/*
 * Turns PCM samples into audio embeddings for the decoder. encode computes the mel features of the
 * whole padded utterance once, then for each chunk rebuilds the graph, allocates it, uploads the
 * transposed features, computes, and copies the projected tokens into the session. Both graph
 * builders share the same stem, blocks and projector; the batched one carries the chunks in a
 * third dimension and records no intermediate stages. The session holds the features, the
 * scheduler, the graph context and the embeddings, so the steps of one chunk must finish before
 * the next chunk resets them.
 */
#include "arch/voxtral/encoder.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/prenorm_block.h"

#include <ggml-backend.h>

#include <cstdio>
#include <string>

namespace transcribe::voxtral {
namespace {

// Node capacity of one encoder graph. ggml does not grow a graph, so a deeper encoder or more dump
// stages must still fit.
constexpr int kEncoderNodes = 8192;
constexpr size_t kEncoderMib = 32;
constexpr int kEncoderAllocSite = 1490;

// Mel input [M, F, N] to encoder frames [D, T, N] (the position table added).
ggml_tensor * stem(const Graph & g, const VoxtralWeights & w, ggml_tensor * mel) {
    ggml_context * ctx = g.ctx;
    // ggml convolves along the first dimension, so time has to come first. The permute changes
    // only the strides, and ggml_cont then lays the data out contiguously.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [F, M, N]
    x = prenorm::conv_gelu(g, x, w.conv0_w, w.conv0_b, 1);
    // The stride of 2 halves the time axis, for example 3000 mel frames to 1500 encoder frames,
    // which is why the builders insist on an even frame count.
    x = prenorm::conv_gelu(g, x, w.conv1_w, w.conv1_b, 2);
    const int64_t t = x->ne[0], d = x->ne[1], n = mel->ne[2];
    x = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, t, d, n), 1, 0, 2, 3));  // [D, T, N]
    // ggml_add repeats its second operand, so one position table serves all N chunks. The frame
    // count cannot differ from the table's length, hence the max_source_positions check in both
    // builders.
    return ggml_add(ctx, x, w.pos_emb);
}

// Every `factor` consecutive frames laid end to end, through the two
// projector matrices: [D, T, N] to [hidden, T / factor, N].
ggml_tensor * project(const Graph & g, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * x) {
    ggml_context * ctx = g.ctx;
    const int64_t tokens = tokens_per_chunk(hp);
    // Frames lie one after another in memory, so widening the first dimension joins neighbours
    // without moving data. With d_model 1280, factor 4 and 1500 frames, [1280, 1500, N] becomes
    // [5120, 375, N]. The element counts agree because the hyper-parameter check ties
    // proj_input_dim to d_model times the factor and makes the factor divide the frame count.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, tokens, x->ne[2]);
    return g.matmul(w.proj2_w, ggml_gelu_erf(ctx, g.matmul(w.proj1_w, x)));
}

ggml_cgraph * new_graph(ggml_context * ctx, const char * what) {
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
    return graph;
}

}  // namespace

// Rounds up: with chunks of 480000 samples, 480000 samples give 1 and 480001 give 2. Empty input
// still counts as one chunk, which chunk_features fills with zeros.
int32_t chunk_count(int64_t n_samples, const VoxtralHParams & hp) {
    const int64_t c = chunk_samples(hp);
    if (n_samples < 1 || c < 1) return 1;
    return static_cast<int32_t>((n_samples + c - 1) / c);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool use_flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return r;
    }
    const int t = n_mel_frames / 2;
    if (t != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", t,
                hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
        return r;
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    // The mel bins are the fastest-moving dimension, the layout chunk_input writes.
    r.input = g.input(GGML_TYPE_F32, "enc.mel.in", hp.enc_num_mel_bins, n_mel_frames);
    ggml_tensor * x = stem(g, w, r.input);
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        x = prenorm::block(g, x, nullptr, w.enc_blocks[i], hp.enc_n_heads, use_flash);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        r.blocks.push_back(g.stage(x, name, "enc.block"));
    }
    x = r.enc_out = g.stage(g.norm(x, w.ln_post_w, w.ln_post_b), "enc.out", "enc");
    r.output = g.stage(project(g, w, hp, x), "proj.out", "proj");
    // Marking the tensor as an output keeps the allocator from reusing its memory for later nodes,
    // so its values can still be read after the compute.
    ggml_set_output(r.output);
    r.graph = new_graph(ctx, "voxtral encoder");
    // The record already has its input and output set at this point, so a caller must test graph
    // as well, as encode does.
    if (r.graph == nullptr) return r;
    ggml_build_forward_expand(r.graph, r.output);
    // A dumped tensor need not lie on the path to the output, so each is expanded as its own root.
    // Tensors already in the graph are not added twice.
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(r.graph, d.tensor);
    r.dumps = std::move(g.dumped);
    return r;
}

EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                         int n_mel_frames, int n_chunks, bool use_flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return r;
    }
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
                hp.enc_max_source_positions);
        return r;
    }
    Graph g(ctx, 1e-5f, false);
    r.input = g.input(GGML_TYPE_F32, "enc.mel.in.batched", hp.enc_num_mel_bins, n_mel_frames, n_chunks);
    ggml_tensor * x = stem(g, w, r.input);
    for (const VoxtralEncBlock & b : w.enc_blocks) x = prenorm::block(g, x, nullptr, b, hp.enc_n_heads, true);
    r.output = g.stage(project(g, w, hp, g.norm(x, w.ln_post_w, w.ln_post_b)), "proj.out.batched");
    ggml_set_output(r.output);
    r.graph = new_graph(ctx, "voxtral encoder(batched)");
    if (r.graph != nullptr) ggml_build_forward_expand(r.graph, r.output);
    return r;
}

// Transposes one chunk from rows per mel bin to rows per frame. With 128 bins, 6000 frames in
// total and 3000 per chunk, bin 5 of frame 2 in chunk 1 is read from 5 * 6000 + 3000 + 2 = 33002
// and written to 2 * 128 + 5 = 261. The caller guarantees that n_frames covers (chunk + 1) *
// frames; encode checks this before its loop.
void chunk_input(const std::vector<float> & mel, int n_mels, int n_frames, int32_t chunk, int32_t frames,
                 std::vector<float> & out) {
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(frames), 0.0f);
    const size_t first = static_cast<size_t>(chunk) * static_cast<size_t>(frames);
    for (int32_t k = 0; k < frames; ++k)
        for (int m = 0; m < n_mels; ++m)
            out[static_cast<size_t>(k) * static_cast<size_t>(n_mels) + static_cast<size_t>(m)] =
                mel[static_cast<size_t>(m) * static_cast<size_t>(n_frames) + first + static_cast<size_t>(k)];
}

transcribe_status chunk_features(const VoxtralModel & m, const float * pcm, int n_samples, int n_threads,
                                 std::vector<float> & out, int & n_mels, int & n_frames) {
    const VoxtralHParams & hp = m.hparams;
    std::vector<float> padded(static_cast<size_t>(chunk_count(n_samples, hp)) * static_cast<size_t>(chunk_samples(hp)),
                              0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    return m.frontend->compute(padded.data(), padded.size(), out, n_mels, n_frames, n_threads, 0);
}

transcribe_status encode(VoxtralSession & s, const VoxtralModel & m, const float * pcm, int n_samples,
                         int32_t & n_audio) {
    const VoxtralHParams & hp = m.hparams;
    if (m.frontend == nullptr) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");
    const int32_t chunks = chunk_count(n_samples, hp), per_chunk = tokens_per_chunk(hp);
    const int64_t frames = chunk_frames(hp);
    const int64_t t_mel = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const transcribe_status mel = chunk_features(m, pcm, n_samples, s.n_threads, s.features, n_mels, n_frames);
    if (mel != TRANSCRIBE_OK)
        return log_error(mel, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(mel));
    s.mel_us = ggml_time_us() - t_mel;
    if (n_mels != hp.enc_num_mel_bins)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    // Surplus frames from the front end are accepted and ignored, since the loop reads just the
    // first chunks * frames. Fewer would make chunk_input read outside its row.
    if (n_frames < int64_t{chunks} * frames)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral run: mel frames %d < %d*%d", n_frames, chunks,
                         static_cast<int>(frames));
    const bool dumping = debug::enabled();
    if (dumping) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "frontend.mel.norm");
    }
    // Floats in one chunk's output, and so the distance between the chunks' places in
    // audio_embeddings.
    const size_t row = static_cast<size_t>(per_chunk) * static_cast<size_t>(hp.dec_hidden);
    s.audio_embeddings.assign(static_cast<size_t>(chunks) * row, 0.0f);
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_BACKEND, "voxtral run: ggml_backend_sched_new failed");

    const int64_t t_enc = ggml_time_us();
    std::vector<float> input;
    for (int32_t i = 0; i < chunks; ++i) {
        // Abort is polled between chunks, so a request waits for the running chunk to finish.
        // After an early return n_audio is not set and the embeddings may be partly filled.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // The context is recycled for each chunk, so tensors of the previous graph must not be
        // used beyond this call.
        if (audio_lm::reset_compute_ctx(s, kEncoderMib) != TRANSCRIBE_OK)
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed \u2014 out of memory.");
        const EncoderGraph g =
            build_encoder_graph(s.graph_ctx.get(), m.weights, hp, static_cast<int>(frames), s.flash_encoder);
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
        // Drops the previous chunk's allocation and backend assignments; the scheduler needs this
        // before it can allocate a new graph.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "voxtral", kEncoderAllocSite, -1))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: encoder graph allocation failed \u2014 out of memory.");
        chunk_input(s.features, n_mels, n_frames, i, static_cast<int32_t>(frames), input);
        // The input has memory only once the graph is allocated, so the upload must stand between
        // the allocation and the compute.
        ggml_backend_tensor_set(g.input, input.data(), 0, ggml_nbytes(g.input));
        configure_sched_n_threads(s.sched, s.n_threads);
        if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
            return log_error(TRANSCRIBE_ERR_BACKEND, "voxtral run: encoder compute failed (%d)", static_cast<int>(st));
        // Stages are dumped for the first chunk alone, while their tensors still belong to the
        // live graph.
        if (i == 0 && dumping) dump_stages(g.dumps);
        ggml_backend_tensor_get(g.output, s.audio_embeddings.data() + static_cast<size_t>(i) * row, 0,
                                ggml_nbytes(g.output));
    }
    // Covers graph building, allocation, upload and readback as well as the compute, but not the
    // mel step.
    s.encode_us = ggml_time_us() - t_enc;
    // Tokens of the zero padding count too: an utterance that reaches slightly into a second chunk
    // gives 2 * 375 = 750 tokens, not a share of them.
    n_audio = chunks * per_chunk;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
