// The load-time rewrites of a Canary-Qwen model's weights, run after the
// file's tensors are in place and before the decoder's gate and up matrices
// are packed: the encoder's batch norms folded into a scale and a shift,
// F16 convolution-module kernels widened to F32, and on the CPU every BF16
// matrix widened to F32. Each redirects the weight slots to its new tensors.
#pragma once

#include "arch/canary_qwen/canary_qwen.h"
#include "base/backend.h"
#include "base/internal.h"

namespace transcribe::canary_qwen {

// On the last back end of the plan (the CPU); nothing without encoder blocks: TRANSCRIBE_OK or
// TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status fuse_batch_norm(CanaryQwenModel & model);
// Every back end: the tensor library's convolutions want F32 kernels there: TRANSCRIBE_OK or
// TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status promote_conv_to_f32(CanaryQwenModel & model);
// Only for a CPU `kind`, whose BF16 products are slow; in collection order, so each block's gate and up copies lie side
// by side and stay packable in place: TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status promote_linears_bf16_to_f32(CanaryQwenModel & model, BackendKind kind);

}  // namespace transcribe::canary_qwen
