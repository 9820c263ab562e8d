// The frame-stacking projector of the Voxtral encoders: R consecutive
// encoder frames side by side, then linear, exact-erf GELU, linear (no
// biases).
#pragma once

#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>

namespace transcribe::voxtral_realtime {

// x [D, T, B] -> [H, T / R, B]; frames past the last whole group are dropped.
ggml_tensor * stack_frames_project(const Graph & g, ggml_tensor * x, int32_t r, ggml_tensor * linear_1,
                                   ggml_tensor * linear_2);

}  // namespace transcribe::voxtral_realtime
