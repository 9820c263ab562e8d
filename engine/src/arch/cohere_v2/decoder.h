// The Cohere v2 decoder: a per-stream key/value cache, the graph that fills
// a stream's cross-attention cache from its encoder output, and one builder
// for several streams at once, either dynamic (the prompt, or one token per
// stream with positions baked into views) or a static step (positions, cache
// rows and masks as inputs, so one allocation serves many steps). Every form
// ends in a greedy argmax.
#pragma once

#include "arch/cohere_v2/hparams.h"
#include "arch/cohere_v2/weights.h"
#include "base/backend.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::cohere_v2 {

struct KvCache {
    // Zeroed caches of n_self positions and n_cross encoder frames in one buffer.
    bool init(ggml_backend_t backend, const HParams & hp, int32_t n_self, int32_t n_cross, ggml_type type);
    void free();

    ggml_context_ptr ctx;
    SafeBufferPtr buffer;  // declared after the context: freed before it
    ggml_tensor * self_k = nullptr;   // [Dh, n_self, Hkv, layers]
    ggml_tensor * self_v = nullptr;   // [n_self, Dh, Hkv, layers]: positions first
    ggml_tensor * cross_k = nullptr;  // [Dh, n_cross, Hq, layers]
    ggml_tensor * cross_v = nullptr;  // [n_cross, Dh, Hq, layers]
    ggml_type type = GGML_TYPE_F32;
    int32_t n_self = 0;
    int32_t n_cross = 0;
};

struct DecStream {
    KvCache * cache = nullptr;
    int32_t n_past = 0;  // positions already in the self cache
};

struct DecodeOptions {
    int32_t n_tokens = 1;  // X: query tokens per stream
    bool pad_rows = false;  // matrix-product inputs on rows of a longer stride
    bool dump = false;
    bool dump_swiglu = false;
    int32_t static_capacity = 0;  // > 0: the static step form
    int32_t window = 0;           // static form: positions attended; < 1 the whole capacity
};

struct DecodeGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * tokens = nullptr;  // I32 [X x S], stream-major
    ggml_tensor * rope_cos = nullptr, * rope_sin = nullptr;  // dynamic: [Dh, X x S]
    ggml_tensor * causal_mask = nullptr;  // [first n_past + X, X] when X > 1
    ggml_tensor * logits = nullptr;       // [vocab, X x S]
    ggml_tensor * argmax = nullptr;       // I32 [X x S]
    ggml_tensor * positions = nullptr;    // static: I32 [S]
    std::vector<ggml_tensor *> k_rows, v_rows, kv_masks;  // static, one per stream
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

struct CrossKvGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * input = nullptr;  // "dec.cross.enc_in" [dec_d_model, n_cross]
};

// The static step form's attended window for a largest n_past + 1 of `needed`:
// the smallest power of two from 64 up that holds it, at most the capacity.
int32_t static_step_window(int32_t needed, int32_t capacity);

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & cache);
DecodeGraph build_decode_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const std::vector<DecStream> & streams, const DecodeOptions & options);
void fill_decode_inputs(const DecodeGraph & g, const HParams & hp, const std::vector<DecStream> & streams, int32_t n_tokens,
                        const std::vector<int32_t> & tokens);
void fill_static_step_inputs(const DecodeGraph & g, const HParams & hp, const std::vector<DecStream> & streams,
                             const std::vector<int32_t> & tokens);

}  // namespace transcribe::cohere_v2
