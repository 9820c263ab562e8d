// The Whisper compute graphs beside the encoder (blocks/whisper/encoder.h):
// a cache-free decoder, the passes that fill the cross-attention cache, a
// multi-token decoder that writes the self-attention cache, and reusable
// one-token step graphs (one stream or a batch). Each builder adds nodes to the caller's no-allocation context and
// returns the tensors the caller fills and reads; an empty record (graph
// NULL) with one error line when it cannot build. Nothing is computed here.
//
// Shapes are ggml's (first dimension innermost). Masks hold 0 for visible and
// a large negative number for hidden entries.
#pragma once

#include "arch/whisper/cache.h"
#include "base/internal.h"
#include "blocks/whisper/encoder.h"
#include "blocks/whisper/hparams.h"
#include "blocks/whisper/weights.h"

#include <ggml.h>

#include <vector>

namespace transcribe::whisper {

struct WhisperDecoderGraph {
    ggml_tensor * token_ids = nullptr;    // I32 [n]
    ggml_tensor * encoder_out = nullptr;  // F32 [D, t_enc]
    ggml_tensor * causal_mask = nullptr;  // F32 [L, n], when the graph has one
    ggml_tensor * cross_mask = nullptr;   // F32 [R, n], when the cross cache is padded
    ggml_tensor * out = nullptr;          // [V, n]: log-probabilities, or raw logits when asked
    ggml_tensor * token_emb = nullptr, * pos_emb = nullptr, * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_before_head = nullptr, * logits_raw = nullptr, * logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor * token_ids = nullptr;   // I32 [B]
    ggml_tensor * pos_ids = nullptr;     // I32 [B]
    ggml_tensor * kv_idx = nullptr;      // I64 [B]: the cache row each stream writes
    ggml_tensor * self_mask = nullptr;   // F16 [max_n_kv] per stream
    ggml_tensor * cross_mask = nullptr;  // F32 [R] (one stream, padded cache) or F16 [t_enc] per stream
    ggml_tensor * logits = nullptr;      // F32 [V, B], raw
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

// Writes the decoder's stages (the cache-free graph, or the cached one at
// position 0) into the dump directory once computed.
void dump_decoder_stages(const WhisperDecoderGraph & g);

// The whole prompt without a cache; log-probabilities [V, seq_len].
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                                int seq_len, int t_enc, bool flash);
// The cross-attention keys and values of every layer from the first t_enc
// frames of encoder_out, into the one-stream cache.
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         WhisperKvCache & cache, ggml_tensor * encoder_out, int t_enc);
// The same for the streams of a batched cache, from an input [D, t_enc, B].
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, WhisperKvCache & cache, int t_enc,
                                                 int n_batch);
// n_tokens at positions n_past.., written into the self cache; attends
// n_past + n_tokens rows rounded up to kv_pad (at most n_ctx).
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           WhisperKvCache & cache, int n_tokens, int n_past, int t_enc, int kv_pad,
                                           bool raw_logits, bool flash);
// One token over the first max_n_kv cache rows; computed again for each step.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  WhisperKvCache & cache, int max_n_kv, int t_enc, bool flash);
// One token per stream of a batched cache; flash attention only.
WhisperStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                          WhisperKvCache & cache, int n_kv, int t_enc, int n_batch, bool flash);

}  // namespace transcribe::whisper
