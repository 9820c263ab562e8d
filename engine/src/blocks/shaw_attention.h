// The self-attention sub-layer of the Granite conformer encoders: pre-norm,
// attention inside fixed blocks of r frames, and Shaw relative positions
// looked up from a learned table. Only adds nodes to the graph it is given;
// the layer norm uses the graph's epsilon.
#pragma once

#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor * norm_w;   // [d]
    ggml_tensor * norm_b;   // [d], optional
    ggml_tensor * q_w;      // [d, H * Dh]
    ggml_tensor * kv_w;     // [d, 2 * H * Dh]: keys are the first H * Dh outputs, values the next
    ggml_tensor * rel_pos;  // [Dh, R]: one row per relative distance
    ggml_tensor * out_w;    // [H * Dh, d]
    ggml_tensor * out_b;    // [d], optional
};

// The blocks' geometry: n_blocks * block >= t_enc frames of each utterance.
struct ShawGeometry {
    int n_heads;
    int head_dim;
    int block;
    int n_blocks;
    int t_enc;
};

// x [d, T_enc, B] -> [d, T_enc, B], without the residual. Every block of every
// utterance attends within itself; the time axis is first padded to
// n_blocks * block frames with zero_pad [d, T_pad - T_enc, B] (needed only then).
// Position scores come from rel_index_vector when given: 2 * block - 1 table
// rows read through the relative shift, so entry k serves query i and key
// i + k - (block - 1). Else from rel_index_matrix [block, block]: the table row
// of query i and key j at j + block * i. mask [block, block, 1, n_blocks * B]
// (key fastest; optional) is added to the scaled scores. Null, with the error
// logged, when the padding or the geometry does not fit.
ggml_tensor * shaw_block_attn(const Graph & g, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * rel_index_matrix,
                              ggml_tensor * mask, const ShawAttnWeights & w, const ShawGeometry & geometry,
                              ggml_tensor * rel_index_vector);

}  // namespace transcribe::granite_conformer
