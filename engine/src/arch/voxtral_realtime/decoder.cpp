/*
 * Builds the ggml graphs of the text decoder over key/value caches; nothing is computed here.
 * Prefill has its own builder, while the one-token step and the multi-token verify share
 * build_rows and differ in row count, names and logits shape. The single-stream graphs add an
 * audio row to each token embedding, pass the sum through the blocks and project it on the
 * embedding matrix. The batched graphs come from the causal_lm builders, which receive this
 * decoder's block through family_block. A single-stream builder that fails returns a null graph,
 * so callers must test for it.
 */
#include "arch/voxtral_realtime/decoder.h"

#include "base/log.h"
#include "blocks/causal_lm.h"
#include "blocks/audio_lm/decoder.h"

#include <cstdio>

namespace transcribe::voxtral_realtime {
namespace {

// Node capacity is fixed when a graph is created and ggml asserts on overflow, so a longer block
// or more layers may need larger limits.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

bool usable(const causal_lm::KvCache & cache, int32_t positions) {
    return cache.k != nullptr && cache.v != nullptr && cache.n_ctx >= positions;
}

causal_lm::BlockView layer_view(const causal_lm::DecoderWeights & w, ggml_context * ctx, ggml_tensor * scales,
                               size_t layer) {
    causal_lm::BlockView view = causal_lm::block_view(w.blocks[layer]);
    // The norm is swapped in the local view, so the loaded weights stay as they are, and null
    // scales keep the loaded norm. One column serves one layer: with F32 scales of width 4, nb[1]
    // is 16 bytes and layer 2 starts at byte 32.
    if (scales != nullptr)
        view.ffn_norm_w = ggml_view_1d(ctx, scales, scales->ne[0], layer * scales->nb[1]);
    return view;
}

// The output projection is tied to the embeddings: token_embd [H, V] times the normed states [H,
// T] gives logits [V, T].
ggml_tensor * head(ggml_context * ctx, const Graph & g, const Weights & w, const HParams & hp, ggml_tensor * x) {
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.decoder.output_norm);
    return g.matmul(w.decoder.token_embd, h);
}

struct RowNames {
    const char *ids, *audio, *positions, *rows, *mask, *argmax, *logits, *invalid, *alloc;
};

const RowNames kStepNames = {"step.input_id", "step.audio_in", "step.position", "step.kv_idx", "step.mask",
                             "step.argmax", "step.logits", "voxtral_realtime step: invalid arg (max_n_kv=%d)",
                             "voxtral_realtime step: graph alloc failed"};
const RowNames kVerifyNames = {"verify.input_ids", "verify.audio", "verify.positions", "verify.kv_idx", "verify.mask",
                               "verify.argmax", "verify.logits",
                               "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)",
                               "voxtral_realtime verify: graph alloc failed"};

RowsGraph build_rows(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                     ggml_tensor * scales, int32_t t, int32_t max_n_kv, bool flash, const RowNames & names) {
    RowsGraph out;
    if (ctx == nullptr || t <= 0 || max_n_kv <= 0 || !usable(cache, max_n_kv)) {
        // The address tells which format applies: the step text takes one number, the verify text
        // two. A copy of kStepNames would take the other branch and print t as max_n_kv.
        if (&names == &kStepNames) log_msg(TRANSCRIBE_LOG_ERROR, names.invalid, max_n_kv);
        else log_msg(TRANSCRIBE_LOG_ERROR, names.invalid, t, max_n_kv);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", names.alloc);
        return out;
    }
    Graph g(ctx);
    out.ids = g.input(GGML_TYPE_I32, names.ids, t);
    out.audio = g.input(GGML_TYPE_F32, names.audio, hp.dec_hidden, t);
    out.positions = g.input(GGML_TYPE_I32, names.positions, t);
    out.rows = g.input(GGML_TYPE_I64, names.rows, t);
    out.mask = g.input(GGML_TYPE_F16, names.mask, max_n_kv, t);
    // The audio row is added at every position without a condition, so the caller must fill all t
    // rows, with zeros where no audio belongs.
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.decoder.token_embd, out.ids), out.audio);
    const causal_lm::BlockParams params = decoder_params(hp);
    for (size_t l = 0; l < w.decoder.blocks.size(); ++l) {
        x = causal_lm::block_step_n(g, graph, x, layer_view(w.decoder, ctx, scales, l), params, cache, static_cast<int32_t>(l),
                                    t, max_n_kv, out.mask, out.positions, out.rows, flash);
        if (x == nullptr) return RowsGraph{};
    }
    out.logits = head(ctx, g, w, hp, x);
    // A step hands out flat logits [V]; the argmax below reshapes both forms to [V, t] and so
    // picks one token per row, which also asserts that the head's width is dec_vocab_size.
    if (t == 1) out.logits = ggml_reshape_1d(ctx, out.logits, ggml_nelements(out.logits));
    ggml_set_name(out.logits, names.logits);
    out.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, out.logits, hp.dec_vocab_size, t));
    ggml_set_name(out.argmax, names.argmax);
    // The output flag keeps the allocator from reusing these buffers for later nodes, so both can
    // be read after the run.
    ggml_set_output(out.argmax);
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.argmax);
    ggml_build_forward_expand(graph, out.logits);
    out.graph = graph;
    out.tokens = t;
    out.max_n_kv = max_n_kv;
    return out;
}

}  // namespace

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * scales, int32_t t, bool flash,
                                 bool all_logits, bool dump) {
    PrefillGraph out;
    if (ctx == nullptr || t <= 0 || !usable(cache, t)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", t);
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return out;
    }
    Graph g(ctx, hp.dec_rms_norm_eps, dump);
    out.ids = g.input(GGML_TYPE_I32, "dec.input_ids", t);
    out.audio = g.input(GGML_TYPE_F32, "dec.audio_in", hp.dec_hidden, t);
    out.positions = g.input(GGML_TYPE_I32, "dec.positions", t);
    out.mask = g.input(GGML_TYPE_F16, "dec.attn_mask", t, t);
    ggml_tensor * x = g.stage(ggml_get_rows(ctx, w.decoder.token_embd, out.ids), "dec.token_emb", "dec");
    x = g.stage(ggml_add(ctx, x, out.audio), "dec.audio_injected", "dec");
    const causal_lm::BlockParams params = decoder_params(hp);
    const int32_t layers = static_cast<int32_t>(w.decoder.blocks.size());
    for (int32_t l = 0; l < layers; ++l) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = flash;
        x = causal_lm::block_prefill(g, graph, x, layer_view(w.decoder, ctx, scales, static_cast<size_t>(l)), params, cache, l,
                                     t, out.mask, out.positions, opts);
        if (x == nullptr) return PrefillGraph{};
        // Stages are taken at the first, middle and last layer: 0, 16 and 31 of 32. With two
        // layers the middle one is also the last and is staged once.
        if (l == 0 || l == layers / 2 || l == layers - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            x = g.stage(x, name, "dec");
        }
    }
    x = g.stage(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.decoder.output_norm),
                "dec.out_before_head", "dec");
    // Cutting to the last position before the head spares the vocabulary product for the other t -
    // 1 rows. With t = 39 the view starts 38 rows in.
    if (!all_logits) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(t - 1) * x->nb[1]);
    out.logits = g.matmul(w.decoder.token_embd, x);
    if (!all_logits) out.logits = ggml_reshape_1d(ctx, out.logits, ggml_nelements(out.logits));
    ggml_set_name(out.logits, all_logits ? "dec.logits_all" : "dec.logits_raw");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    // Dumped tensors become graph roots of their own. The list has to be moved out after this
    // loop, since the loop would find it empty otherwise.
    for (const DumpStage & d : g.dumped) ggml_build_forward_expand(graph, d.tensor);
    out.dumps = std::move(g.dumped);
    out.graph = graph;
    out.tokens = t;
    return out;
}

RowsGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * scales, int32_t max_n_kv, bool flash) {
    return build_rows(ctx, w, hp, cache, scales, 1, max_n_kv, flash, kStepNames);
}

RowsGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                             const causal_lm::KvCache & cache, ggml_tensor * scales, int32_t t_verify,
                             int32_t max_n_kv, bool flash) {
    return build_rows(ctx, w, hp, cache, scales, t_verify, max_n_kv, flash, kVerifyNames);
}

// The lambda holds the scales pointer, so the tensor must stay alive as long as the graph whose
// layer views point into it. Null scales are passed through and leave the loaded norms in place.
causal_lm::FamilyBlock family_block(const HParams & hp, ggml_tensor * scales) {
    return {decoder_params(hp), [scales](ggml_context * ctx, const causal_lm::DecoderWeights & w, size_t layer) {
                return layer_view(w, ctx, scales, layer);
            }};
}

causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                           const causal_lm::KvCache & cache, ggml_tensor * scales,
                                                           int32_t t_prompt, int32_t n_batch, bool flash) {
    return causal_lm::build_prefill_batched(ctx, w.decoder, family_block(hp, scales), cache, t_prompt, t_prompt,
                                            n_batch, flash, "voxtral_realtime");
}

// One scales tensor serves all n_batch streams, so every stream of a batch shares the same time
// conditioning.
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                  const causal_lm::KvCache & cache, ggml_tensor * scales,
                                                  int32_t max_n_kv, int32_t n_batch, bool flash) {
    return causal_lm::build_step_batched(ctx, w.decoder, family_block(hp, scales), cache, max_n_kv, n_batch, flash,
                                         "voxtral_realtime", true);
}

}  // namespace transcribe::voxtral_realtime
