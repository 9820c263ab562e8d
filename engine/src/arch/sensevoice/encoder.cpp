/*
 * Lays out the ggml graph that turns a batch of stacked feature frames into log-probabilities over
 * the vocabulary. Nothing is computed here: the builder creates named input tensors, which the
 * caller fills once the graph has memory, and chains the operations from them to one output. Four
 * query embeddings go in front of the frames, then come scaling, positions, the block stack and a
 * linear layer. The same record carries intermediate tensors, which can be dumped after the
 * compute.
 */
#include "arch/sensevoice/encoder.h"

#include "base/dump.h"
#include "base/graph.h"
#include "base/log.h"

#include <cmath>

namespace transcribe::sensevoice {
namespace {

constexpr size_t kGraphNodes = 8192;

// Naming changes the tensor itself, so marking an input replaces the name it was created with, as
// happens to frontend.in below.
ggml_tensor * marked(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

}  // namespace

SenseVoiceEncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w,
                                           const SenseVoiceHParams & hp, int n_lfr_frames, int n_batch, bool padded) {
    SenseVoiceEncoderGraph out;
    if (ctx == nullptr || n_lfr_frames <= 0 || n_batch <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void *>(ctx), n_lfr_frames, n_batch);
        return out;
    }
    const int64_t T = n_lfr_frames, B = n_batch, P = T + k_prefix, In = hp.d_input;
    const Graph g(ctx, 1e-12f, debug::enabled());
    sanm::SanmBlockParams params;
    params.n_heads = hp.n_heads;
    params.d_model = hp.d_model;
    params.kernel_size = static_cast<uint32_t>(hp.kernel_size);
    params.flash_attn = true;

    out.features = g.input(GGML_TYPE_F32, "frontend.in", In, T, B);
    out.cmvn_out = marked(out.features, "frontend.fbank.lfr.cmvn.out");
    // A batch of one has nothing to pad to, so it gets no masks even when padded is set. The mask
    // fields then stay null, and whoever fills them has to allow for that. With masks the blocks
    // run with flash attention off.
    if (padded && B > 1) {
        out.attn_pad_mask = g.input(GGML_TYPE_F32, "batch.attn_pad_mask", P, 1, 1, B);
        out.conv_pad_mask = g.input(GGML_TYPE_F32, "batch.conv_pad_mask", 1, P, B);
        params.att_mask = out.attn_pad_mask;
        params.frame_mask = out.conv_pad_mask;
        params.flash_attn = false;
    }
    out.lid_idx = g.input(GGML_TYPE_I32, "prefix.lid_idx", 1);
    out.event_emo_idx = g.input(GGML_TYPE_I32, "prefix.event_emo_idx", 2);
    out.textnorm_idx = g.input(GGML_TYPE_I32, "prefix.textnorm_idx", 1);
    out.pe = g.input(GGML_TYPE_F32, "pe.in", In, P);

    out.lid_emb = marked(ggml_get_rows(ctx, w.embed, out.lid_idx), "enc.prefix.lid_emb");
    out.event_emo_emb = marked(ggml_get_rows(ctx, w.embed, out.event_emo_idx), "enc.prefix.event_emo_emb");
    out.textnorm_emb = marked(ggml_get_rows(ctx, w.embed, out.textnorm_idx), "enc.prefix.textnorm_emb");
    ggml_tensor * x = nullptr;
    if (B == 1) {
        x = ggml_concat(ctx, ggml_concat(ctx, out.lid_emb, out.event_emo_emb, 1),
                        ggml_concat(ctx, out.textnorm_emb, out.features, 1), 1);
    } else {
        ggml_tensor * queries =
            ggml_concat(ctx, ggml_concat(ctx, out.lid_emb, out.event_emo_emb, 1), out.textnorm_emb, 1);
        // ggml_concat needs equal sizes in every dimension but the joined one, so the four query
        // rows are repeated B times before they meet the [In, T, B] features. The new tensor only
        // lends ggml_repeat its shape.
        queries = ggml_repeat(ctx, ggml_reshape_3d(ctx, queries, In, k_prefix, 1),
                              ggml_new_tensor_3d(ctx, GGML_TYPE_F32, In, k_prefix, B));
        x = ggml_concat(ctx, queries, out.features, 1);
    }
    out.with_prefix = marked(x, "enc.input.with_prefix");
    // The positions have no batch dimension; ggml_add broadcasts the one table over all B
    // utterances. Scaling comes first so that only the embeddings grow, by about 22.6 for a
    // d_model of 512, not the positions.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), out.pe);
    out.embed_out = marked(x, "enc.embed.out");

    x = sanm::encoder_stack(g, x, w, params, out);
    if (x == nullptr) return SenseVoiceEncoderGraph{};
    out.logits = marked(g.linear(w.ctc_w, x, w.ctc_b), "ctc.logits.raw");
    out.log_probs = marked(ggml_log(ctx, ggml_soft_max(ctx, out.logits)), "ctc.log_probs");
    out.output = out.log_probs;
    ggml_set_output(out.output);

    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return out;
    }
    // Only what the output depends on enters the graph; the taps marked above are computed because
    // they lie on that path.
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

void dump_encoder_taps(const SenseVoiceEncoderGraph & g) {
    const struct {
        const ggml_tensor * tap;
        const char * name;  // null: the tensor's own
        const char * stage;
    } taps[] = {
        {g.cmvn_out, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
        {g.lid_emb, "enc.prefix.lid_emb", "encoder.prefix.lid"},
        {g.event_emo_emb, "enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
        {g.textnorm_emb, "enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
        {g.with_prefix, "enc.input.with_prefix", "encoder.input.with_prefix"},
        {g.embed_out, "enc.embed.out", "encoder.embed.pos_added"},
        {g.logits, "ctc.logits.raw", "ctc.logits.raw"},
        {g.log_probs, "ctc.log_probs", "ctc.log_probs"},
    };
    for (const auto & t : taps) {
        if (t.tap != nullptr) debug::dump_tensor(t.name != nullptr ? t.name : t.tap->name, t.tap, t.stage);
    }
    sanm::dump_encoder_taps(g);
}

}  // namespace transcribe::sensevoice
