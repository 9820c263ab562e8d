/*
 * Builds and runs the two audio graphs. encode_audio drives both: it runs the Conformer encoder
 * over the session's features, copies the output to host memory, runs the Q-Former projector on
 * that copy and leaves the embeddings in the session. Each pass keeps the same order: new graph
 * context, build, allocate on the scheduler, fill the inputs, compute, read back. The builders
 * only describe tensors, so the input shapes they choose and the data written later by
 * encode_audio must agree.
 */
#include "arch/granite_speech/encoder.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/granite_block.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>

namespace transcribe::granite {
namespace {

constexpr float kEncoderNormEps = 1e-5f;
constexpr int kEncoderNodes = 16384;
constexpr int kProjectorNodes = 4096;
constexpr size_t kEncoderMib = 32;
constexpr size_t kProjectorMib = 16;
constexpr int kEncoderAllocSite = 1113;
constexpr int kProjectorAllocSite = 1114;

// Rounds up for a positive divisor: ceil_div(450, 200) is 649 / 200 = 3. A divisor of zero or less
// gives 0 instead of a division fault.
int32_t ceil_div(int32_t a, int32_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// Blocks count from 1 here, so the encoder loop passes l + 1 for its index l.
bool collected(const GraniteHParams & hp, int32_t block) {
    for (const int32_t l : hp.cat_hidden_layers)
        if (l == block) return true;
    return false;
}

// The byte count comes from the tensor, not from the vector, so values must hold at least as many
// floats as t has elements. A null t is skipped, which lets callers pass an optional input that
// was not made.
void set_floats(ggml_tensor * t, const std::vector<float> & values) {
    if (t != nullptr) ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

void set_zeros(ggml_tensor * t) {
    if (t != nullptr) set_floats(t, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), 0.0f));
}

// One graph of a run on the session's scheduler: 0, 7 or 8.
transcribe_status prepare(GraniteSession & s, const GraniteModel & m, ggml_cgraph * graph, int nodes, int site,
                          const char * who, const char * what) {
    if (!ready_scheduler(s, m.plan.backends, nodes))
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s: ggml_backend_sched_new failed", who);
    if (!alloc_sched_graph(s.sched, graph, "granite", site, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: %s graph allocation failed \u2014 out of memory.", who,
                         what);
    return TRANSCRIBE_OK;
}

transcribe_status compute(GraniteSession & s, ggml_cgraph * graph, const char * who, const char * what) {
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s: %s graph compute failed (%d)", who, what, static_cast<int>(st));
    return TRANSCRIBE_OK;
}

// The graph of `output` (named, marked as the output) and the dumped stages
// after it; null, logged, when it cannot be made.
ggml_cgraph * finish(Graph & g, ggml_tensor * output, const char * name, int nodes, const char * tag,
                     std::vector<DumpStage> & dumps) {
    ggml_set_name(output, name);
    // The output mark keeps the allocator from reusing this tensor's memory for later nodes, so it
    // can still be read after the compute.
    ggml_set_output(output);
    ggml_cgraph * graph = ggml_new_graph_custom(g.ctx, static_cast<size_t>(nodes), false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return nullptr;
    }
    ggml_build_forward_expand(graph, output);
    // Nodes already reached from the output are not added again; a stage off that path gets its
    // nodes here.
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(graph, d.tensor);
    dumps = std::move(g.dumped);
    return graph;
}

}  // namespace

AudioLengths audio_lengths(const GraniteHParams & hp, int32_t frames) {
    AudioLengths l;
    l.frames = frames;
    l.n_blocks = ceil_div(frames, hp.enc_context_size);
    // With C = 200, 450 frames give 3 blocks and last = 450 - 200 * 2 = 50, while 400 frames give
    // 2 blocks and a full last block of 200, not 0.
    l.last = frames - hp.enc_context_size * (l.n_blocks - 1);
    l.windows = ceil_div(frames, hp.window_size);
    l.queries = hp.queries_per_window();
    l.tokens = l.windows * l.queries;
    // With W = 15 and 3 queries per window, 452 frames need 31 windows: 93 tokens and 31 * 15 -
    // 452 = 13 frames of padding.
    l.window_pad = l.windows * hp.window_size - frames;
    return l;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int32_t T) {
    EncoderGraph out;
    if (ctx == nullptr || T < 1 || w.enc_blocks.size() != static_cast<size_t>(hp.enc_n_layers)) return out;
    const AudioLengths len = audio_lengths(hp, T);
    const int32_t c = hp.enc_context_size, layers = hp.enc_n_layers;
    Graph g(ctx, kEncoderNormEps, debug::enabled());
    out.mel_in = g.input(GGML_TYPE_F32, "enc.mel_in", hp.enc_input_dim, T);
    // Two frames of one block lie between -(C - 1) and C - 1 apart, which makes 2C - 1 distances.
    out.pos_rows = g.input(GGML_TYPE_I32, "enc.pos_rows", 2 * int64_t{c} - 1);
    out.mask = g.input(GGML_TYPE_F32, "enc.last_block_mask", c, c, 1, len.n_blocks);
    // Fills the last block: 450 frames at C = 200 take 150 zero frames. When C divides T the input
    // stays null.
    if (int64_t{len.n_blocks} * c > T)
        out.zero_pad = g.input(GGML_TYPE_F32, "enc.zero_pad", hp.enc_hidden, int64_t{len.n_blocks} * c - T);
    const granite_block::AttnInputs attn{out.pos_rows, out.mask, out.zero_pad, c, len.n_blocks, T};
    const granite_block::BlockShape shape = granite_block::block_shape(hp);

    ggml_tensor * x = g.stage(g.linear(w.input_w, out.mel_in, w.input_b), "enc.input_linear.out");
    ggml_tensor * joined = nullptr;
    char name[64];
    for (int32_t l = 0; l < layers; ++l) {
        x = granite_block::build_block(g, x, w.enc_blocks[static_cast<size_t>(l)], shape, attn);
        if (x == nullptr) return out;
        if (l == 0 || l == layers / 2 || l == layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", l);
            g.stage(x, name);
        }
        // Joins along the width, in block order whatever the order of the list. This comes before
        // the class feedback, so a collected middle block is stored without it.
        if (collected(hp, l + 1)) joined = joined == nullptr ? x : ggml_concat(ctx, joined, x, 0);
        // With 16 layers this fires after l = 7, and the block at l = 8 is the first to see the
        // feedback. With one layer, layers / 2 is 0 and it never fires.
        if (l + 1 == layers / 2) {
            // The class distribution of every frame, fed back into the stream.
            ggml_tensor * classes = ggml_soft_max(ctx, g.linear(w.ctc_w, x, w.ctc_b));
            x = ggml_add(ctx, x, g.linear(w.bypass_w, classes, w.bypass_b));
        }
    }
    // The last block closes the concatenation in every case, so the width is hidden * (1 +
    // entries), which check_encoder compares with prj_encoder_hidden.
    out.output = joined == nullptr ? x : ggml_concat(ctx, joined, x, 0);
    out.graph = finish(g, out.output, "enc.out", kEncoderNodes, "granite encoder", out.dumps);
    out.lengths = len;
    return out;
}

ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                     int32_t T) {
    ProjectorGraph out;
    if (ctx == nullptr || T < 1) return out;
    if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                hp.prj_n_heads);
        return out;
    }
    const AudioLengths len = audio_lengths(hp, T);
    const int64_t qd = hp.prj_hidden, ce = hp.prj_encoder_hidden, win = hp.window_size, hq = qd / hp.prj_n_heads;
    const int heads = hp.prj_n_heads, head_dim = static_cast<int>(hq);
    Graph g(ctx, hp.prj_layer_norm_eps, debug::enabled());
    out.enc_in = g.input(GGML_TYPE_F32, "proj.enc_in", ce, T);
    ggml_tensor * frames = out.enc_in;
    if (len.window_pad > 0) {
        out.enc_pad = g.input(GGML_TYPE_F32, "proj.enc_pad", ce, len.window_pad);
        frames = ggml_concat(ctx, frames, out.enc_pad, 1);
    }
    // Makes the window the third dimension, which keeps attention inside one window. The reshape
    // needs exactly W * nw frames, hence the padding above.
    frames = ggml_reshape_3d(ctx, frames, ce, win, len.windows);

    ggml_tensor * query = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
    // The norm named final is applied to the stored queries before the first block, not after the
    // last one.
    query = g.norm(ggml_reshape_2d(ctx, query, qd, w.query->ne[1]), w.final_norm_w, w.final_norm_b);
    // Tiles the stored rows over every window. ggml can repeat only whole multiples, so q must be
    // a multiple of the stored row count; check_shapes ensures it.
    ggml_tensor * u = ggml_repeat_4d(ctx, query, qd, len.queries, len.windows, 1);

    for (const GraniteProjBlock & b : w.proj_blocks) {
        ggml_tensor * a = qformer_attn(ctx, g.linear(b.self_q_w, u, b.self_q_b), g.linear(b.self_k_w, u, b.self_k_b),
                                       g.linear(b.self_v_w, u, b.self_v_b), heads, head_dim);
        ggml_tensor * h1 = g.norm(ggml_add(ctx, g.linear(b.self_out_w, a, b.self_out_b), u), b.norm_self_w, b.norm_self_b);
        // Queries come from h1, keys and values from the encoder frames: this is where audio
        // enters the block.
        a = qformer_attn(ctx, g.linear(b.cross_q_w, h1, b.cross_q_b), g.linear(b.cross_k_w, frames, b.cross_k_b),
                         g.linear(b.cross_v_w, frames, b.cross_v_b), heads, head_dim);
        ggml_tensor * h2 =
            g.norm(ggml_add(ctx, g.linear(b.cross_out_w, a, b.cross_out_b), h1), b.norm_cross_w, b.norm_cross_b);
        ggml_tensor * f = g.linear(b.ffn_down_w, ggml_gelu_erf(ctx, g.linear(b.ffn_up_w, h2, b.ffn_up_b)), b.ffn_down_b);
        u = g.norm(ggml_add(ctx, f, h2), b.norm_ffn_w, b.norm_ffn_b);
    }
    out.qformer_out = g.stage(u, "proj.qformer.out");
    // Lays the windows end to end in time order, so 31 windows of 3 queries become 93 rows, each
    // mapped to the decoder's width.
    out.output = g.linear(w.proj_w, ggml_reshape_2d(ctx, u, qd, int64_t{len.tokens}), w.proj_b);
    out.graph = finish(g, out.output, "proj.out", kProjectorNodes, "granite projector", out.dumps);
    out.lengths = len;
    return out;
}

transcribe_status encode_audio(GraniteSession & s, const GraniteModel & m, int32_t T, const char * who) {
    const GraniteHParams & hp = m.hparams;
    const int64_t t0 = ggml_time_us();
    if (!fresh_graph_context(s, kEncoderMib << 20))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: compute context allocation failed \u2014 out of memory.", who);
    const EncoderGraph enc = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, T);
    if (enc.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The copy below takes its length from the tensor, so the features must hold exactly input_dim
    // * T floats.
    if (s.features.size() * sizeof(float) != ggml_nbytes(enc.mel_in)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status st = prepare(s, m, enc.graph, kEncoderNodes, kEncoderAllocSite, who, "encoder");
        st != TRANSCRIBE_OK)
        return st;
    // Inputs can be filled only after prepare, since they have no memory until the scheduler has
    // allocated the graph.
    set_floats(enc.mel_in, s.features);
    const std::vector<int32_t> rows = granite_block::pos_rows(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(enc.pos_rows, rows.data(), 0, ggml_nbytes(enc.pos_rows));
    set_floats(enc.mask, granite_block::block_masks(hp.enc_context_size, enc.lengths.n_blocks, enc.lengths.last));
    set_zeros(enc.zero_pad);
    if (const transcribe_status st = compute(s, enc.graph, who, "encoder"); st != TRANSCRIBE_OK) return st;
    dump_stages(enc.dumps);
    // The projector gets its own graph and context, so the encoder output crosses over through
    // host memory.
    std::vector<float> encoded(static_cast<size_t>(ggml_nelements(enc.output)));
    ggml_backend_tensor_get(enc.output, encoded.data(), 0, ggml_nbytes(enc.output));

    if (!fresh_graph_context(s, kProjectorMib << 20))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "%s: projector compute context allocation failed \u2014 out of memory.", who);
    const ProjectorGraph prj = build_projector_graph(s.graph_ctx.get(), m.weights, hp, T);
    if (prj.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = prepare(s, m, prj.graph, kEncoderNodes, kProjectorAllocSite, who, "projector");
        st != TRANSCRIBE_OK)
        return st;
    set_floats(prj.enc_in, encoded);
    set_zeros(prj.enc_pad);
    if (const transcribe_status st = compute(s, prj.graph, who, "projector"); st != TRANSCRIBE_OK) return st;
    dump_stages(prj.dumps);
    // The embeddings and their count change only once both graphs have succeeded; after an earlier
    // return they still hold the previous run's values.
    s.audio_embeddings.resize(static_cast<size_t>(ggml_nelements(prj.output)));
    ggml_backend_tensor_get(prj.output, s.audio_embeddings.data(), 0, ggml_nbytes(prj.output));
    s.n_audio_tokens = prj.lengths.tokens;
    s.encode_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
