// The ECAPA-TDNN graph: the whole encoder and the classifier over one clip's
// frames, and the host-built inputs it reads.
#pragma once

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <array>
#include <cstdint>
#include <vector>

namespace transcribe::ecapa_tdnn {

struct EncoderGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * im2col = nullptr;                 // fe.mel.im2col: im2col_width x T
    std::array<ggml_tensor *, 3> reflect_idx = {};  // blocks 1-3: T + 2p frame indices
    ggml_tensor * chunk_ids = nullptr;              // res2.chunk_ids: 0..7
    ggml_tensor * logits = nullptr;                 // cls.logits_raw
    std::vector<DumpStage> dumped;                  // the named stages, while dumping
};

// relu(weight * x + bias) * bn scale + bn shift; the bias may be null.
ggml_tensor * tdnn_1x1(const Graph & g, const TdnnLayer & layer, ggml_tensor * x);

// The graph for T frames; a null graph when T is below 1.
EncoderGraph build_graph(ggml_context * ctx, const Model & model, int T, bool dump);

// The frame index i reflected into 0..T-1 without repeating the edge frame
// (valid for -T < i < 2T - 1).
inline int32_t reflect(int64_t i, int64_t T) {
    return static_cast<int32_t>(i < 0 ? -i : (i > T - 1 ? 2 * (T - 1) - i : i));
}

// T rows of im2col_width values: row t holds, tap by tap, the frame-major
// features of the reflected frames t - p0 + i * d0, zero-padded at the end.
void build_blk0_im2col(const HParams & hp, const std::vector<float> & frames, int T, std::vector<float> & out);

// The T + 2p frame indices of a reflection-padded copy.
void build_reflect_index(int T, int p, std::vector<int32_t> & out);

}  // namespace transcribe::ecapa_tdnn
