// The middle of a gated convolution module as one graph node: a depthwise
// convolution over time of channels-contiguous activations, its bias and a
// per-channel shift, the sigmoid gate and, when asked, SiLU. ggml takes five
// nodes for it (the convolution, two additions, the gate, the activation),
// each a pass over the activations, besides a cast and a transpose of the
// kernel on every run. Each compute thread takes a band of time, tile by
// tile, each tile through all its channels sixteen at a time (eight on AVX2). A custom
// operation, so it runs on the CPU back end.
#pragma once

#include "blocks/elementwise.h"

#include <ggml.h>

#include <cstdint>

namespace transcribe::gated_depthwise {

// y [dim, t] = then((sum_k w[c, k] a[c, t + k - (K - 1) / 2] + bias[c] + shift[c]) * sigmoid(gate[c, t])),
// zero beyond both ends of time. a and gate [dim, t] (F32) with any row
// stride (rows of a wider tensor), kernel [K, 1, dim] (F32 or F16, K odd),
// bias [dim], shift [dim, 1]. Null (and a line on
// standard error) when the shapes disagree.
ggml_tensor * build(ggml_context * ctx, ggml_tensor * a, ggml_tensor * kernel, ggml_tensor * bias,
                    ggml_tensor * shift, ggml_tensor * gate, elementwise::Then then);

enum class Kernel { Portable, Avx2, Avx512 };

// The same on the host over time steps [t0, t1): w is [dim][K], shift [dim]
// (null for none) holds the bias and the shift summed, the rows of a and of
// the gate are a_stride and gate_stride floats apart, y is contiguous.
// Tests compare the kernels.
struct Rows {
    const float * a, * w, * shift, * gate;
    int64_t dim, t, k, a_stride, gate_stride;
    elementwise::Then then;
    float * y;
};
void compute(const Rows & r, int64_t t0, int64_t t1, Kernel kernel);

}  // namespace transcribe::gated_depthwise
