// The Cohere compute graphs: the encoder (log-mel features to the decoder-
// width encoder output), the pass that fills the cross-attention cache, the
// decoder over the cache (the prompt, and every step on CPU-like back ends)
// and the one-token step graph built once and reused under a position mask.
// Builders add nodes to the caller's no-allocation context and return the
// tensors the caller fills and reads; an empty record (graph NULL) with one
// error line when they cannot build. Nothing is computed here.
#pragma once

#include "base/internal.h"
#include "blocks/cohere/cache.h"
#include "blocks/cohere/weights.h"

#include <ggml.h>

#include <vector>

namespace transcribe::cohere {

// What the families that share these graphs name and choose differently.
struct GraphStyle {
    const char * family = "cohere";  // the messages' first word
    bool direct_dw = false;          // depthwise convolution direct unless overridden (else only on GPUs)
    bool numbered_mid_block = false;  // the middle block is n / 2 with its number in the label (else n / 2 - 1)
    const char * native_name = "enc.final";  // the last block's output
    const char * native_label = "encoder.final";
    const char * out_name = "enc_dec_proj.out";  // after the optional projection
    const char * out_label = "encoder.enc_dec_proj";
    // Debug outputs of the decoder: the three sub-layer results of the first,
    // middle and last layers (up to layer 63), else every block's output.
    bool sublayer_outputs = false;
};
inline constexpr GraphStyle kCohereStyle{};

struct CohereEncoderGraph {
    ggml_tensor * mel_in = nullptr;   // "mel.in" F32 [T, num_mels], mel-major
    ggml_tensor * pos_emb = nullptr;  // "pos_emb.in" F32 [D, 2T' - 1]; none without blocks
    ggml_tensor * pre_encode = nullptr, * block0 = nullptr, * block_mid = nullptr, * block_last = nullptr;
    ggml_tensor * final = nullptr;  // the style's native output [D, T']
    ggml_tensor * out = nullptr;    // the style's output [H, T']
    ggml_cgraph * graph = nullptr;
};

struct CohereCrossGraph {
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out" F32 [H, t_enc]
    ggml_cgraph * graph = nullptr;
};

struct CohereDecoderGraph {
    ggml_tensor * token_ids = nullptr;    // I32 [n]
    ggml_tensor * pos_ids = nullptr;      // I32 [n]
    ggml_tensor * causal_mask = nullptr;  // F32 [P + n, n]; only for n >= 2
    ggml_tensor * token_emb = nullptr, * pos_emb = nullptr, * embed_norm = nullptr;
    std::vector<ggml_tensor *> block_outs;  // as the style names them
    ggml_tensor * out_before_head = nullptr, * logits_raw = nullptr, * logits = nullptr;
    ggml_tensor * argmax = nullptr;  // I32 [1], the last row's
    ggml_cgraph * graph = nullptr;
};

struct CohereStepGraph {
    ggml_tensor * token_id = nullptr;  // I32 [1]
    ggml_tensor * pos_id = nullptr;    // I32 [1]
    ggml_tensor * kv_idx = nullptr;    // I64 [1]: the cache row written
    ggml_tensor * mask = nullptr;      // F16 [max_n_kv, 1]: 0 filled, -inf elsewhere
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

// One token for each stream of a batched cache.
struct CohereBatchedStepGraph {
    ggml_tensor * token_ids = nullptr;   // I32 [B]
    ggml_tensor * pos_ids = nullptr;     // I32 [B]
    ggml_tensor * kv_idx = nullptr;      // I64 [1, B]: each stream's cache row written
    ggml_tensor * self_mask = nullptr;   // F16 [n_kv, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // F16 [t_enc, 1, 1, B]: each stream's own frames
    ggml_tensor * argmax = nullptr;      // I32 [B]
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

// type: the keys' and values' cast of the blocks' attention (conformer.h).
CohereEncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                       int n_mel_frames, ggml_type type, bool flash, const char * backend_name,
                                       const GraphStyle & style = kCohereStyle);
CohereCrossGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                      CohereKvCache & cache, int t_enc, const GraphStyle & style = kCohereStyle);
// Every stream's encoder output [H, t_enc, n_batch] into a batched cache
// (t_enc at most its t_enc); empty without a message for bad arguments.
CohereCrossGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                              CohereKvCache & cache, int t_enc, int n_batch);
// n_tokens at positions n_past.. of the first stream, written into the cache.
CohereDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          CohereKvCache & cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                          bool flash, const GraphStyle & style = kCohereStyle);
// The cross attention of one decoder layer over the cached frames.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const CohereKvCache & cache, ggml_tensor * W_q,
                               ggml_tensor * b_q, ggml_tensor * W_o, ggml_tensor * b_o, int Nh, int H, int layer,
                               int t_enc, bool flash);
CohereStepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                 CohereKvCache & cache, int max_n_kv, int t_enc, bool flash,
                                 const GraphStyle & style = kCohereStyle);
// Flash attention only, so that each stream sees its own positions and
// frames; empty for arguments that do not fit the cache.
CohereBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                               CohereKvCache & cache, int n_kv, int t_enc, int n_batch, bool flash,
                                               const GraphStyle & style = kCohereStyle);

}  // namespace transcribe::cohere
