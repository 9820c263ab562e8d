// The causal audio encoder of Voxtral Realtime in its four forms: the whole
// clip, a batch of equal clips, and the streaming pair (the convolution
// embedder over a chunk of mel frames with its two caches, and the
// transformer over a chunk of embedder frames against an encoder KV cache).
// Every form ends in the frame-stacking projector. The callers upload the
// inputs named here and compute.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

struct EncoderGraph {
    ggml_tensor * mel = nullptr;        // "enc.mel.in" F32 [M, n_mel] ("...batched" [M, n_mel, B])
    ggml_tensor * positions = nullptr;  // "enc.positions" I32 [T_enc]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor * output = nullptr;     // "proj.out" F32 [H, n_audio] ("proj.out.batched" [H, n_audio, B])
    std::vector<DumpStage> dumps;       // embedder, blocks, encoder output, while dumping
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_audio = 0;
};

// No graph (logged) for n_mel <= 4 or fewer than R encoder frames.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel, bool flash,
                                 bool dump);
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_mel,
                                         int32_t n_batch, bool flash);

struct EmbedderChunkGraph {
    ggml_tensor * mel = nullptr;         // "enc.mel.chunk.in" F32 [M, n_new]
    ggml_tensor * conv0_cache = nullptr;  // "enc.conv0.cache" F32 [M, 2]: the last two mel frames before
    ggml_tensor * conv1_cache = nullptr;  // "enc.conv1.cache" F32 [D, 1]: the last first-convolution frame
    ggml_tensor * output = nullptr;       // "enc.embedder.chunk.out" F32 [D, n_new / 2]
    ggml_tensor * conv1_next = nullptr;   // "enc.conv1.cache.next" F32 [D, 1]
    ggml_cgraph * graph = nullptr;
    int32_t n_out = 0;
};

// No graph (logged) for an odd n_new or one below 2.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_new);

struct EncoderChunkGraph {
    ggml_tensor * embed = nullptr;      // "enc.chunk.embed_in" F32 [D, n_new]
    ggml_tensor * positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
    ggml_tensor * mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor * output = nullptr;     // "enc.chunk.proj_out" F32 [H, n_new / R]
    ggml_tensor * enc_out = nullptr;    // "enc.chunk.enc_out" F32 [D, n_new]
    ggml_cgraph * graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_tokens = 0;
};

// The chunk's keys and values go to cache rows write_slot.. of every layer;
// its queries read rows read_start .. read_start + read_len - 1. No graph
// (logged) for arguments outside the cache or n_new not a multiple of R.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);

// Rows of n_keys F16 values for n_queries queries at positions q0.., keys at
// positions k0..: 0 where the key is not later and less than `window`
// positions back, else -inf.
std::vector<ggml_fp16_t> window_mask(int32_t n_queries, int64_t q0, int32_t n_keys, int64_t k0, int32_t window);

}  // namespace transcribe::voxtral_realtime
