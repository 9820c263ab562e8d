// A tiny decoder-only language model with random weights on the CPU back end,
// for the decoder block and decode loop tests: its weights (with the values
// they hold, F16 rounding included), graphs run through a real scheduler, and
// a plain double-precision loop of the same blocks.
#pragma once

#include "blocks/causal_lm.h"
#include "blocks/kv_cache.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace orvel::test {

struct DecoderConfig {
    int d = 32;
    int heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int ff = 24;
    int layers = 2;
    int vocab = 0;  // above 0: a token embedding and an output head as well
    bool qk_norm = true;
    bool ffn_scale = true;
    ggml_type wtype = GGML_TYPE_F32;
};

struct Weight {
    ggml_tensor * t = nullptr;
    std::vector<double> v;  // what the tensor holds
};

class TinyDecoder {
public:
    explicit TinyDecoder(const DecoderConfig & config, uint64_t seed = 7);
    ~TinyDecoder();
    TinyDecoder(const TinyDecoder &) = delete;
    TinyDecoder & operator=(const TinyDecoder &) = delete;

    struct Layer {
        Weight attn_norm, ffn_norm, q, k, v, o, q_norm, k_norm, gate_up, down, scale;
    };

    transcribe::causal_lm::BlockView view(int layer) const;
    transcribe::causal_lm::BlockParams params() const;

    // Hidden states [T][d] at positions 0..T-1 after every block, each
    // position seeing itself and the ones before.
    std::vector<double> reference(const std::vector<double> & x, int tokens) const;

    const DecoderConfig config;
    std::vector<Layer> layers;
    Weight embed, out_norm, head;  // with a vocabulary
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;

private:
    Weight make(std::vector<int64_t> shape, double scale, double offset, ggml_type type);

    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    uint64_t seed_;
};

// One graph on the decoder's scheduler: inputs whose values are written once
// the graph is allocated, then one computation.
class DecoderGraph {
public:
    explicit DecoderGraph(TinyDecoder & model);
    ~DecoderGraph();
    DecoderGraph(const DecoderGraph &) = delete;
    DecoderGraph & operator=(const DecoderGraph &) = delete;

    transcribe::Graph builder() const { return transcribe::Graph(ctx_); }
    ggml_cgraph * graph() const { return graph_; }

    ggml_tensor * f32(std::vector<int64_t> shape, const std::vector<double> & values);
    ggml_tensor * i32(const std::vector<int32_t> & values);
    ggml_tensor * i64(const std::vector<int64_t> & values);
    // F16 mask of the given shape: true entries 0, the rest -inf.
    ggml_tensor * mask(std::vector<int64_t> shape, const std::vector<bool> & visible);
    ggml_tensor * f16(std::vector<int64_t> shape, const std::vector<ggml_fp16_t> & values);
    // An input without values, for a loop that writes its own.
    ggml_tensor * input(ggml_type type, std::vector<int64_t> shape);

    // Allocates the graph (out expanded into it) and writes the inputs.
    void allocate(ggml_tensor * out);
    // allocate, compute, and out's values.
    std::vector<float> compute(ggml_tensor * out);

private:
    ggml_tensor * make_input(ggml_type type, std::vector<int64_t> shape, std::vector<uint8_t> bytes);

    TinyDecoder & model_;
    ggml_context * ctx_;
    ggml_cgraph * graph_;
    std::vector<std::pair<ggml_tensor *, std::vector<uint8_t>>> pending_;
};

// Lower-triangular visibility of a T-token prompt: [T keys, T queries].
std::vector<bool> causal(int tokens);

}  // namespace orvel::test
