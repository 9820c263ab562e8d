// The SAN-M encoder stack the filter-bank families share after their input:
// the projection block "enc.encoders0.0" (input width to model width, no
// residual), the residual blocks "enc.encoders.<i>" and their norm, the
// blocks "enc.tp_encoders.<i>" and theirs; the binding of its tensors, its
// graph with the named taps the dumps read, and those dumps.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "blocks/sanm.h"
#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::sanm {

struct EncoderWeights {
    SanmBlockView first{};  // input width d_input
    std::vector<SanmBlockView> blocks;
    ggml_tensor * after_norm_w = nullptr, * after_norm_b = nullptr;
    std::vector<SanmBlockView> tp_blocks;
    ggml_tensor * tp_norm_w = nullptr, * tp_norm_b = nullptr;
};

struct EncoderGeometry {
    int64_t d_input = 0;
    int64_t d_model = 0;
    int64_t d_ff = 0;
    int64_t kernel_size = 0;
    int32_t n_blocks = 0;  // the projection block included
    int32_t tp_blocks = 0;
};

// One block's 13 tensors under the prefix, find_tensor's messages tagged with the family: TRANSCRIBE_OK or
// TRANSCRIBE_ERR_GGUF at the first refused.
transcribe_status bind_block(ggml_context * ctx, const char * family, const char * prefix, int64_t d_in,
                             int64_t d_model, int64_t d_ff, int64_t kernel_size, SanmBlockView & out);
// The whole stack in file order, each norm after its blocks: TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF.
transcribe_status bind_encoder(ggml_context * ctx, const char * family, const EncoderGeometry & geometry,
                               EncoderWeights & out);

// The stack's outputs named for the dumps: the projection block, the first,
// middle and (when another) last block of each stack, the two norms.
struct EncoderTaps {
    ggml_tensor * first_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * after_norm_out = nullptr;
    ggml_tensor * tp0_out = nullptr;
    ggml_tensor * tp_mid_out = nullptr;
    ggml_tensor * tp_last_out = nullptr;
    ggml_tensor * tp_norm_out = nullptr;
};

// x [d_input, T, B] (the embedded input) to the tp norm's output [d_model,
// T, B]; null when a block refuses its geometry.
ggml_tensor * encoder_stack(const Graph & g, ggml_tensor * x, const EncoderWeights & w, const SanmBlockParams & params,
                            EncoderTaps & taps);

// The dumps of the taps the graph has, once it was computed.
void dump_encoder_taps(const EncoderTaps & taps);

}  // namespace transcribe::sanm
