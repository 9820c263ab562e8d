// A 2-D convolution of few channels as one graph node: each compute thread
// takes a band of output rows, lays out its patches a cache-sized tile at a
// time and multiplies them by the kernel in single precision (OpenBLAS on the
// calling thread), then adds the bias and the activation while the tile is
// still hot. ggml's own kernel rounds the patches to F16 for an F16 kernel and
// runs its gathers and its final transpose one value at a time; a 3x3 kernel
// over one input channel even becomes a product nine deep. A custom
// operation, so it runs on the CPU back end.
#pragma once

#include "blocks/elementwise.h"

#include <ggml.h>

namespace transcribe::conv_gemm {

// Strides and zero padding: p0 on both sides of dimension 0; the rows of
// dimension 1 padded apart before and after (a causal front pads the start).
struct Geometry {
    int s0 = 1, s1 = 1;
    int p0 = 0, p1_begin = 0, p1_end = 0;
};

// x [W, H, C, N] (F32) by kernel [KW, KH, C, OC] (F32 or F16), plus bias [OC]
// where not null, then `then`: [OW, OH, OC, N], no dilation. Null (and a line
// on standard error) when the shapes disagree or the geometry does not fit.
ggml_tensor * conv_2d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, ggml_tensor * bias,
                      const Geometry & geometry, elementwise::Then then);

// The same for a depthwise kernel [KW, KH, 1, C]: each channel by its own taps.
ggml_tensor * conv_2d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, ggml_tensor * bias,
                                const Geometry & geometry, elementwise::Then then);

}  // namespace transcribe::conv_gemm
