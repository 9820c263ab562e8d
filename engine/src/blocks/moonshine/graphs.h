// The Moonshine compute graphs: the encoder from raw samples, the passes that
// fill the cross-attention cache (one stream or a batch), a decoder that runs
// n tokens against the cache (built for every step), and reusable one-token
// step graphs that write their cache row by index (one stream or a batch).
// Each builder adds nodes to the caller's no-allocation context and returns
// the tensors the caller fills and reads; a record with a NULL graph and one
// error line when it cannot build. Nothing is computed here.
//
// Shapes are ggml's (first dimension innermost). Masks are F16: 0 visible,
// minus infinity hidden.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "blocks/moonshine/cache.h"
#include "blocks/moonshine/hparams.h"
#include "blocks/moonshine/weights.h"

#include <ggml.h>

#include <array>
#include <vector>

namespace transcribe::moonshine {

struct MoonshineEncoderGraph {
    ggml_tensor * audio = nullptr;    // F32 [n_samples], "enc.audio.in"
    ggml_tensor * pos_ids = nullptr;  // I32 [n_enc_frames], "enc.pos_ids"
    ggml_tensor * out = nullptr;      // F32 [d, n_enc_frames], "enc.final"
    std::vector<DumpStage> dumped;
    ggml_cgraph * graph = nullptr;
    int32_t n_enc_frames = 0;
};

struct MoonshineCrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // F32 [d, T] or [d, T_max, B]
    ggml_cgraph * graph = nullptr;
};

struct MoonshineDecoderGraph {
    ggml_tensor * token_ids = nullptr;    // I32 [n]
    ggml_tensor * pos_ids = nullptr;      // I32 [n]
    ggml_tensor * causal_mask = nullptr;  // F32 [n_kv, n] for two tokens or more, else NULL
    ggml_tensor * out = nullptr;          // [V, n]: log-probabilities, or raw logits with an argmax
    ggml_tensor * argmax = nullptr;       // I32 [1], the last token's choice, when asked
    std::vector<DumpStage> dumped;        // at n_past 0 only
    ggml_cgraph * graph = nullptr;
};

struct MoonshineStepGraph {
    ggml_tensor * token_id = nullptr;  // I32 [1]
    ggml_tensor * pos_id = nullptr;    // I32 [1]
    ggml_tensor * kv_idx = nullptr;    // I64 [1]: the cache row written
    ggml_tensor * mask = nullptr;      // F16 [max_n_kv, 1]
    ggml_tensor * argmax = nullptr;    // I32 [1], "step.argmax"
    int32_t n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct MoonshineBatchedStepGraph {
    ggml_tensor * token_ids = nullptr;   // I32 [B]
    ggml_tensor * pos_ids = nullptr;     // I32 [B]
    ggml_tensor * kv_idx = nullptr;      // I64 [1, B]: each stream's row
    ggml_tensor * self_mask = nullptr;   // F16 [max_n_kv, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // F16 [max_enc_frames, 1, 1, B]
    ggml_tensor * argmax = nullptr;      // I32 [B]
    int32_t n_kv = 0;
    int32_t n_streams = 0;
    ggml_cgraph * graph = nullptr;
};

// The attention geometry of one side of a model.
struct Heads {
    int64_t d;       // width of the merged heads
    int64_t n;       // heads
    int64_t hd;      // head size
    int64_t padded;  // head size the attention kernels see
    int n_rot;
    float theta;
};

// What the decoder graphs read of a model. Moonshine's streaming sibling has
// the same decoder and cache, with an output head of its own.
struct DecoderView {
    const char * family;  // the prefix of the builders' messages
    const std::vector<MoonshineDecBlock> * blocks;
    ggml_tensor * token_embd;
    ggml_tensor * final_norm;
    ggml_tensor * head;  // [d, V]; Moonshine's is its token table
    Heads heads;
    int64_t ffn_dim;
};

DecoderView decoder_view(const MoonshineWeights & w, const MoonshineHParams & hp);

// q [hd, nq, H, B] over k, v [hd, nk, H, B] with the scale of the true head
// size, padded heads cut back: [d, nq x B].
ggml_tensor * padded_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                               ggml_tensor * mask, bool flash, const Heads & h);

// fc2(gelu(fc1 x + b1)) + b2 of an encoder block.
ggml_tensor * feed_forward_gelu(const Graph & g, ggml_tensor * x, const MoonshineEncBlock & b);

// The frames after each stem convolution (no padding); a stage at or below 0
// when the input is shorter than a kernel.
std::array<int64_t, 3> stem_frames(const MoonshineHParams & hp, int64_t n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int n_samples, bool flash);
// The cross keys and values of every layer from encoder_out [d, T] into the one-stream cache.
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const DecoderView & dec, MoonshineKvCache & cache,
                                           int n_enc_frames);
// The same for each stream of a batched cache from [d, T_max, B].
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const DecoderView & dec,
                                                   MoonshineKvCache & cache, int max_enc_frames, int n_streams);
// n_tokens at positions n_past.., written into the self cache.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const DecoderView & dec, MoonshineKvCache & cache,
                                             int n_tokens, int n_past, int n_enc_frames, bool want_argmax, bool flash);
// One token over the first max_n_kv cache rows; computed again for each step.
MoonshineStepGraph build_step_graph(ggml_context * ctx, const DecoderView & dec, MoonshineKvCache & cache,
                                    int max_n_kv, int n_enc_frames, bool flash);
// One token per stream of a batched cache; flash attention only.
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const DecoderView & dec,
                                                   MoonshineKvCache & cache, int max_n_kv, int max_enc_frames,
                                                   int n_streams, bool flash);

// The same builders over a Moonshine model's own decoder.
inline MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w,
                                                  const MoonshineHParams & hp, MoonshineKvCache & cache,
                                                  int n_enc_frames) {
    return build_cross_kv_graph(ctx, decoder_view(w, hp), cache, n_enc_frames);
}
inline MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                          const MoonshineHParams & hp, MoonshineKvCache & cache,
                                                          int max_enc_frames, int n_streams) {
    return build_cross_kv_graph_batched(ctx, decoder_view(w, hp), cache, max_enc_frames, n_streams);
}
inline MoonshineDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w,
                                                    const MoonshineHParams & hp, MoonshineKvCache & cache,
                                                    int n_tokens, int n_past, int n_enc_frames, bool want_argmax,
                                                    bool flash) {
    return build_decoder_graph_kv(ctx, decoder_view(w, hp), cache, n_tokens, n_past, n_enc_frames, want_argmax, flash);
}
inline MoonshineStepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                           MoonshineKvCache & cache, int max_n_kv, int n_enc_frames, bool flash) {
    return build_step_graph(ctx, decoder_view(w, hp), cache, max_n_kv, n_enc_frames, flash);
}
inline MoonshineBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                          const MoonshineHParams & hp, MoonshineKvCache & cache,
                                                          int max_n_kv, int max_enc_frames, int n_streams,
                                                          bool flash) {
    return build_step_graph_batched(ctx, decoder_view(w, hp), cache, max_n_kv, max_enc_frames, n_streams, flash);
}

// The decoder's feed-forward: fc2(silu(gate) x value) + b2, where fc1 gives
// the ffn_dim value rows first and the ffn_dim gate rows after them.
ggml_tensor * ffn_decoder_swiglu(const Graph & g, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                                 ggml_tensor * fc2_w, ggml_tensor * fc2_b, int64_t ffn_dim);

}  // namespace transcribe::moonshine
