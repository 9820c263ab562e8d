/*
 * Turns a session's mel features into audio vectors of the language model's width. run_encoder
 * builds a graph for the utterance's frame count, allocates it on the session's scheduler, uploads
 * the mel input and the host-computed position table, computes, and reads the projection back into
 * the session. The order is fixed, because a tensor has no memory to write to until its graph is
 * allocated. The builder signals failure by a record without a graph, which may still carry input
 * tensors.
 */
#include "arch/canary_qwen/encoder.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>

namespace transcribe::canary_qwen {
namespace {

constexpr int kGraphNodes = 16384;
constexpr size_t kEncoderMib = 32;
constexpr int32_t kMels = 128;
constexpr float kMinusLogTenThousand = -9.2103405f;

}  // namespace

int32_t audio_tokens(int32_t n_frames) {
    int32_t n = n_frames;
    // Each stride-2 convolution halves the length, rounding up: 100 frames become 50, 25, then 13.
    // A count of 1 stays 1, and zero or less skips the loop and yields 0.
    for (int i = 0; i < 3 && n >= 1; ++i) n = (n - 1) / 2 + 1;
    return n >= 1 ? n : 0;
}

void build_relpos_emb_host(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d, int32_t t) {
    const int32_t rows = t >= 1 ? 2 * t - 1 : 0;
    table.assign(static_cast<size_t>(rows) * static_cast<size_t>(std::max(d, 0)), 0.0f);
    inv_freq.assign(static_cast<size_t>(std::max(d / 2, 0)), 0.0f);
    // Below two columns there is no sine and cosine pair to fill, so the zeroed table stands; an
    // odd d likewise leaves its last column at zero.
    if (d < 2) return;
    const float step = kMinusLogTenThousand / static_cast<float>(d);
    // For d = 4 the step is about -2.3026, so k = 1 gives exp(-4.605), about 0.01, which is
    // 10000^(-2/4).
    for (int32_t k = 0; k < d / 2; ++k)
        inv_freq[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * step);
    for (int32_t i = 0; i < rows; ++i) {
        const auto pos = static_cast<float>(t - 1 - i);
        float * row = table.data() + static_cast<size_t>(i) * static_cast<size_t>(d);
        for (int32_t k = 0; k < d / 2; ++k) {
            row[2 * k] = std::sin(pos * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(pos * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int32_t n_frames, uint32_t kv_type, bool flash, const char * backend_name) {
    EncoderGraph out;
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    policy.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void *>(ctx), n_frames);
        return out;
    }
    if (hp.enc_subsampling_factor != 8 || hp.frontend.mel.num_mels != kMels) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.enc_subsampling_factor, hp.frontend.mel.num_mels);
        return out;
    }
    Graph g(ctx, 1e-5f, debug::enabled());
    out.mel_in = g.input(GGML_TYPE_F32, "mel.in", n_frames, kMels);
    const fast_conformer::Encoder & enc = w.encoder;
    ggml_tensor * x = conformer::build_pre_encode(g, enc.pre_encode(), out.mel_in, policy, "enc.pre_encode",
                                                  "canary_qwen", nullptr);
    if (x == nullptr) return out;
    g.stage(x, "enc.pre_encode.out", "encoder.pre_encode");
    const int32_t layers = static_cast<int32_t>(enc.blocks.size());
    if (layers > 0) {
        // T is read from x after subsampling, because the attention works on that length and not
        // on n_frames: 100 frames leave T = 13 and need 25 rows.
        out.pos_in = g.input(GGML_TYPE_F32, "pos_emb.in", hp.enc_d_model, 2 * x->ne[1] - 1);
        conformer::BlockParams params;
        params.d_model = hp.enc_d_model;
        params.n_heads = hp.enc_n_heads;
        params.kernel_size = hp.enc_conv_kernel;
        params.kv_cast_type = kv_type;
        params.flash_attn = flash;
        params.direct_pw = policy.direct_pw;
        params.direct_dw = policy.direct_dw;
        for (int32_t i = 0; i < layers; ++i) {
            x = conformer::build_conformer_block(g, x, out.pos_in, enc.blocks[static_cast<size_t>(i)].view(), params);
            if (x == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: block %d could not be built", i);
                return EncoderGraph{};
            }
            // The staged blocks are the first, the middle and the last: 0, 16 and 31 of 32. With
            // two layers block 1 is both middle and last and takes the middle label; with one
            // layer block 0 is the whole list.
            const bool mid = i == layers / 2 && i != 0, last = i == layers - 1 && i != 0;
            if (i != 0 && !mid && !last) continue;
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            g.stage(x, name, i == 0 ? "encoder.block0" : mid ? "encoder.block_mid" : "encoder.block_last");
        }
    }
    // Drops the trailing dimensions. ggml aborts on the reshape unless they are all 1, so the
    // graph handles a single utterance.
    ggml_tensor * last = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    ggml_tensor * final = g.stage(ggml_cont(ctx, ggml_transpose(ctx, last)), "enc.final", "encoder.final");
    out.output = g.stage(g.linear(w.proj_w, last, w.proj_b), "perception.proj.out", "perception.proj.out");
    // Marks the projection as an output so that the allocator does not reuse its memory before
    // run_encoder reads it.
    ggml_set_output(out.output);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(graph, out.output);
    // The transposed copy is a side branch the projection does not depend on, so expanding the
    // output alone would leave it out of the graph.
    ggml_build_forward_expand(graph, final);
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(graph, d.tensor);
    out.dumps = std::move(g.dumped);
    out.graph = graph;
    return out;
}

transcribe_status run_encoder(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t n_frames) {
    const CanaryQwenHParams & hp = m.hparams;
    if (audio_lm::reset_compute_ctx(s, kEncoderMib) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary_qwen run: ggml_init failed (encoder)");
    const EncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, n_frames, conformer::kKvCastAuto,
                                               s.flash_encoder, m.backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_BACKEND, "canary_qwen run: ggml_backend_sched_new failed");
    // The scheduler may still hold the allocation of its previous graph, which must be cleared
    // before another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "canary_qwen", 0, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary_qwen run: encoder graph allocation failed \u2014 out of memory.");
    // The byte count comes from mel_in, so s.features must hold at least n_frames * 128 floats.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    if (g.pos_in != nullptr) {
        // Recovers T from the row count 2T - 1: 25 rows give (25 + 1) / 2 = 13.
        build_relpos_emb_host(s.positions, s.inv_freq, hp.enc_d_model, static_cast<int32_t>((g.pos_in->ne[1] + 1) / 2));
        ggml_backend_tensor_set(g.pos_in, s.positions.data(), 0, ggml_nbytes(g.pos_in));
        if (debug::enabled()) {
            const int64_t shape[2] = {g.pos_in->ne[0], g.pos_in->ne[1]};
            debug::dump_host_f32("enc.pos_emb", s.positions.data(), static_cast<int64_t>(s.positions.size()), shape, 2,
                                 "encoder.pos_emb");
        }
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(st));
    s.encode_us = ggml_time_us() - t0;
    dump_stages(g.dumps);
    // Sized in floats, one output_dim vector after another, so run() can recover the token count
    // by division.
    s.audio.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.audio.data(), 0, ggml_nbytes(g.output));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
