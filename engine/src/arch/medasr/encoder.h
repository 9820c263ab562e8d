// The MedASR encoder graph: frame-major log-mel rows of a batch through the
// dense and strided-convolution subsampling, the rotary conformer layers and
// the CTC projection.
#pragma once

#include "arch/medasr/medasr.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::medasr {

// The graph's inputs, outputs and the stages kept for dumps; members not built stay null.
struct EncoderBuild {
    ggml_tensor * input = nullptr;      // "mel.in" [num_mels, T_mel, 1, B]
    ggml_tensor * positions = nullptr;  // "enc.positions" [T_enc]
    std::vector<ggml_tensor *> bn_scale, bn_shift;  // per layer [d]
    ggml_tensor * attn_pad_mask = nullptr;  // [T_enc, 1, 1, B]: 0 or -1e30 per key
    ggml_tensor * conv_pad_mask = nullptr;  // [T_enc, 1, B, 1]: 1 or 0 per frame
    ggml_tensor * output = nullptr;         // the raw scores
    ggml_cgraph * graph = nullptr;
    ggml_tensor * subsampling = nullptr, * dense0 = nullptr, * conv0 = nullptr, * conv1 = nullptr;
    ggml_tensor * post_ff1 = nullptr, * post_attn = nullptr, * post_conv = nullptr, * post_ff2 = nullptr;  // layer 0
    std::vector<ggml_tensor *> layer_out;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * scores = nullptr;       // "enc.ctc_logits.raw" [V, T_enc, B]
    ggml_tensor * scores_time = nullptr;  // "enc.ctc_logits" [T_enc, V, B]
};

// Room for every node of the layers a file declares, at least the usual 8192.
int graph_nodes(const MedAsrHParams & hp);

// The graph over T_mel frames of each of `batch` utterances (padded to the
// longest); with masks, padded frames are hidden from attention and the
// convolutions. No graph for a bad argument or too few frames (logged).
EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int32_t T_mel,
                                 const char * backend_name, int32_t batch, bool masks);

}  // namespace transcribe::medasr
