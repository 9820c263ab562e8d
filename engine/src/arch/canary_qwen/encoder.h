// The Canary-Qwen audio encoder: the eightfold convolutional subsampling
// front, the relative-position Conformer blocks and the projection into the
// language model's width, as one graph per utterance, with the position
// table computed on the host.
#pragma once

#include "arch/canary_qwen/canary_qwen.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::canary_qwen {

// What three stride-2 convolutions of kernel 3 and a border of 1 leave of n
// mel frames: the audio tokens (0 for none).
int32_t audio_tokens(int32_t n_frames);

// 2T - 1 rows of d values for relative positions T - 1 down to -(T - 1):
// sin and cos of the position times 10000^(-2k/d), in single precision.
void build_relpos_emb_host(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d, int32_t t);

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;  // "mel.in" [n_frames, 128]
    ggml_tensor * pos_in = nullptr;  // "pos_emb.in" [d_model, 2T - 1]; none without blocks
    ggml_tensor * output = nullptr;  // "perception.proj.out" [output_dim, T]
    std::vector<DumpStage> dumps;    // the intermediates, while dumping
    ggml_cgraph * graph = nullptr;
};

// An empty record, with the reason logged, for bad arguments or a geometry
// the front cannot take.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int32_t n_frames, uint32_t kv_type, bool flash, const char * backend_name);

// The session's features of n_frames frames through the encoder on its scheduler into its audio vectors: TRANSCRIBE_OK,
// TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status run_encoder(CanaryQwenSession & session, const CanaryQwenModel & model, int32_t n_frames);

}  // namespace transcribe::canary_qwen
