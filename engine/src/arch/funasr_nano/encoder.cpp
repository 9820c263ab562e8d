/*
 * Builds the two audio graphs and turns the adaptor's output into the rows that a prompt's
 * placeholders receive. Stacked features go through the encoder graph, its output is the input of
 * the adaptor graph, and audio_rows then averages or copies the adaptor rows. The graphs are only
 * described here: the caller fills their input tensors and computes them. A builder that fails
 * returns an empty record, so a null graph is the sign of failure.
 */
#include "arch/funasr_nano/encoder.h"

#include "base/dump.h"
#include "base/log.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace transcribe::funasr_nano {
namespace {

constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t t) {
    if (ctx == nullptr || t <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void *>(ctx), t);
        return {};
    }
    EncoderGraph out;
    const Graph g(ctx, 1e-12f, debug::enabled());
    sanm::SanmBlockParams params;
    params.n_heads = hp.enc_n_heads;
    params.d_model = hp.enc_d_model;
    params.kernel_size = static_cast<uint32_t>(hp.enc_kernel_size);
    params.flash_attn = true;

    // Both inputs are d_input wide, not d_model wide, because the position table is added to the
    // features before the first block changes the width. The caller must fill both before
    // computing.
    out.features = debug::mark_tensor_for_dump(g.input(GGML_TYPE_F32, "frontend.fbank.lfr.cmvn.out", hp.enc_d_input, t));
    out.positions = g.input(GGML_TYPE_F32, "pe.in", hp.enc_d_input, t);
    // The model was trained with the model width's scale on the narrower input.
    ggml_tensor * x =
        ggml_add(ctx, ggml_scale(ctx, out.features, std::sqrt(static_cast<float>(hp.enc_d_model))), out.positions);
    ggml_set_name(x, "enc.embed.out");
    out.embed_out = debug::mark_tensor_for_dump(x);
    x = sanm::encoder_stack(g, x, w.encoder, params, out.taps);
    if (x == nullptr) return {};
    out.output = x;
    // Marking the tensor as an output keeps the graph allocator from reusing its memory, so it can
    // still be read after the compute.
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t t) {
    if (ctx == nullptr || t <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", t);
        return {};
    }
    AdaptorGraph out;
    Graph g(ctx, hp.ad_layer_norm_eps, debug::enabled());
    out.input = g.input(GGML_TYPE_F32, "adaptor.enc_in", hp.ad_encoder_dim, t);
    ggml_tensor * x = g.stage(g.linear(w.adaptor_linear1_w, out.input, w.adaptor_linear1_b), "adaptor.linear1.out",
                              "adaptor.linear1");
    x = g.stage(g.linear(w.adaptor_linear2_w, ggml_relu(ctx, x), w.adaptor_linear2_b), "adaptor.linear2.out",
                "adaptor.linear2");
    // With no blocks the loop is skipped and the second linear's result becomes the output. Only
    // block 0 is registered as a stage.
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        x = prenorm::block(g, x, nullptr, w.adaptor_blocks[i], hp.ad_n_heads, true, prenorm::Activation::relu);
        if (i == 0) x = g.stage(x, "adaptor.blocks.0.out", "adaptor.blocks.0");
    }
    // While dumping the output is a copy, so the stage it comes from keeps its own name.
    out.output = g.stage(g.dump ? ggml_scale(ctx, x, 1.0f) : x, "adaptor.out", "adaptor.out");
    ggml_set_output(out.output);
    // Taken after the last stage call, so that no recorded stage is missed.
    out.dumps = g.dumped;
    out.graph = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

void dump_encoder(const EncoderGraph & g) {
    debug::dump_tensor("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
    sanm::dump_encoder_taps(g.taps);
}

// The rounding up is done as (t - 1) / 8 + 1, which needs t >= 1: 16 frames give 15 / 8 + 1 = 2
// tokens and 17 give 3. audio_rows uses the same function, so the row count matches the
// placeholder count.
int32_t compute_fake_token_len(int32_t t, bool use_low_frame_rate) {
    return use_low_frame_rate ? (t - 1) / k_frames_per_token + 1 : t;
}

// The adaptor vector must hold at least t * width floats, and out must be a different vector,
// since it is overwritten while adaptor is still being read.
void audio_rows(const std::vector<float> & adaptor, int32_t t, int32_t width, bool use_low_frame_rate,
                std::vector<float> & out) {
    const size_t w = static_cast<size_t>(width);
    if (!use_low_frame_rate) {
        out.assign(adaptor.begin(), adaptor.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(t) * w));
        return;
    }
    const int32_t n = compute_fake_token_len(t, true);
    out.assign(static_cast<size_t>(n) * w, 0.0f);
    for (int32_t k = 0; k < n; ++k) {
        // The last group may be short: for t = 20 there are 3 rows, covering frames 0-7, 8-15 and
        // 16-19.
        const int32_t first = k * k_frames_per_token, last = std::min(first + k_frames_per_token, t);
        float * row = out.data() + static_cast<size_t>(k) * w;
        for (int32_t r = first; r < last; ++r) {
            const float * src = adaptor.data() + static_cast<size_t>(r) * w;
            for (size_t c = 0; c < w; ++c) row[c] += src[c];
        }
        // Dividing by the frames actually summed, 4 for the last row of t = 20, keeps a short
        // group at the same scale as a full one. The count is at least 1 because first < t for
        // every k below n.
        const float count = static_cast<float>(last - first);
        for (size_t c = 0; c < w; ++c) row[c] /= count;
    }
}

}  // namespace transcribe::funasr_nano
