// A convolution module's batch norm folded at load into one scale and one
// shift per channel; model files carry no epsilon, so it is fixed.
#pragma once

#include "base/internal.h"

#include <ggml.h>

#include <vector>

namespace transcribe {

// scale = weight / sqrt(running variance + 1e-5), shift = bias - running mean
// x scale (one fused multiply-add), from four F32 tensors of equal length
// read back from their buffers.
void fold_batch_norm(const ggml_tensor * weight, const ggml_tensor * bias, const ggml_tensor * running_mean,
                     const ggml_tensor * running_var, std::vector<float> & scale, std::vector<float> & shift);

}  // namespace transcribe
