/*
 * Builds the diariser's encoder as ggml nodes and runs finished graphs on a scheduler. The
 * convolution policy is resolved first, the block settings copy from it, and the same settings
 * then go to every conformer block in turn. The position input is a plain host table, filled apart
 * from the graph. The whole-utterance pass shows the order a graph needs: create the nodes,
 * expand, reset and allocate the scheduler, and only then write the inputs, compute and dump.
 */
#include "blocks/sortformer/encoder.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/sortformer/head.h"

#include <cmath>
#include <cstring>

namespace transcribe::sortformer {
namespace {

constexpr const char * kName = "sortformer";
constexpr size_t kGraphNodes = 8192;

}  // namespace

// Both depthwise choices consult the same two environment variables and differ only in the last
// argument: true for the blocks, but false for the front when the back-end name contains Metal. A
// null name counts as not Metal and has to be tested before strstr reads it.
conformer::ConvPolicy conv_policy(const DiarNet & net) {
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(net.backend_name);
    policy.direct_dw =
        conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    const char * name = net.backend_name;
    const bool metal = name != nullptr && (std::strstr(name, "Metal") || std::strstr(name, "metal"));
    policy.front_dw_direct =
        conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
    return policy;
}

conformer::BlockParams block_params(const DiarNet & net, const conformer::ConvPolicy & policy) {
    conformer::BlockParams bp;
    bp.d_model = net.hp.enc_d_model;
    bp.n_heads = net.hp.enc_n_heads;
    bp.kernel_size = net.hp.enc_conv_kernel;
    bp.flash_attn = true;
    bool unused = true;
    flash::apply_env_overrides(bp.flash_attn, unused);
    // Must follow the environment override: with flash attention turned off the cast type becomes
    // 0, the value of GGML_TYPE_F32.
    bp.kv_cast_type = bp.flash_attn ? conformer::kKvCastAuto : 0;
    bp.direct_pw = policy.direct_pw;
    bp.direct_dw = policy.direct_dw;
    return bp;
}

ggml_tensor * build_conformer_layers(const Graph & g, const DiarNet & net, const conformer::BlockParams & params,
                                     ggml_tensor * x, ggml_tensor * pos) {
    // Callers pass the frames unscaled. The stream's cache and FIFO therefore keep unscaled
    // embeddings, which are scaled afresh on each pass.
    x = ggml_scale(g.ctx, x, std::sqrt(static_cast<float>(net.hp.enc_d_model)));
    for (const fast_conformer::Block & b : net.encoder.blocks) {
        x = conformer::build_conformer_block(g, x, pos, b.view(), params);
        if (x == nullptr) return nullptr;
    }
    return x;
}

// Sines go to even columns, cosines to odd ones. With E = 4 and N = 3 there are 5 rows and
// inv_freq is {1, 0.01}; row 0 is position 2 and holds sin 2, cos 2, sin 0.02, cos 0.02, while row
// 2 is position 0 and holds 0, 1, 0, 1. N must be at least 1; an odd E leaves its last column
// zero.
void fill_position_table(int E, int N, std::vector<float> & inv_freq, std::vector<float> & table) {
    const int64_t rows = 2 * int64_t{N} - 1;
    table.assign(static_cast<size_t>(rows * E), 0.0f);
    inv_freq.resize(static_cast<size_t>(E / 2));
    if (E < 2) return;
    for (int k = 0; k < E / 2; ++k)
        inv_freq[static_cast<size_t>(k)] =
            static_cast<float>(std::exp(-std::log(10000.0) * 2.0 * k / static_cast<double>(E)));
    for (int64_t i = 0; i < rows; ++i) {
        const auto q = static_cast<float>(N - 1 - i);
        float * row = &table[static_cast<size_t>(i * E)];
        for (int k = 0; k < E / 2; ++k) {
            row[2 * k] = std::sin(q * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(q * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

transcribe_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, int n_threads, const char * failure) {
    configure_sched_n_threads(sched, n_threads);
    if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s", failure);
    return TRANSCRIBE_OK;
}

transcribe_status dump_whole_utterance(ggml_context * ctx, const DiarNet & net, ggml_backend_sched_t sched,
                                       int n_threads, const float * features, int64_t T) {
    const int E = net.hp.enc_d_model;
    Graph g(ctx, 1e-5f, true);
    ggml_tensor * mel = g.input(GGML_TYPE_F32, "mel.in", T, net.hp.frontend.num_mels, 1, 1);
    // As a whole input runs through the FastConformer encoder: the first
    // convolution by the direct kernel, every product in single precision.
    conformer::ConvPolicy policy = conv_policy(net);
    policy.conv0_direct = true;
    policy.pw_im2col_f32 = true;
    ggml_tensor * x = conformer::build_pre_encode(g, net.encoder.pre_encode(), mel, policy, "enc.pre_encode", kName,
                                                  nullptr);
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Taken from the built node rather than computed from T, so the position input fits whatever
    // length the front produces.
    const int64_t frames = x->ne[1];
    ggml_tensor * pos = g.input(GGML_TYPE_F32, "pos_emb.in", E, 2 * frames - 1);
    conformer::BlockParams params = block_params(net, policy);
    params.kv_cast_type = GGML_TYPE_F32;
    x = build_conformer_layers(g, net, params, x, pos);
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF;
    g.stage(x, "enc.fastconformer.out");
    ggml_tensor * preds = g.stage(build_head(g, net.hp, net.head, x), "diar.preds_offline");
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_build_forward_expand(graph, preds);
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, graph, "sortformer offline", 0, T)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The context holds no data, so the inputs have memory only after the allocation above. The
    // copy reads T * num_mels floats from features.
    ggml_backend_tensor_set(mel, features, 0, ggml_nbytes(mel));
    debug::dump_tensor("enc.mel.in", mel, "frontend");
    std::vector<float> inv_freq, table;
    fill_position_table(E, static_cast<int>(frames), inv_freq, table);
    ggml_backend_tensor_set(pos, table.data(), 0, table.size() * sizeof(float));
    if (const transcribe_status s =
            compute_graph(sched, graph, n_threads, "sortformer offline forward: graph_compute failed");
        s != TRANSCRIBE_OK)
        return s;
    dump_stages(g.dumped);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
