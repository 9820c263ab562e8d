// Host-side pieces of the transducer decoders that run on the CPU whatever
// computed the encoder: model tensors read back as float32, and one LSTM cell
// step over row-major float weights.
#pragma once

#include "base/internal.h"

#include <ggml.h>

#include <vector>

namespace transcribe {

// Any tensor whose type converts to float, as float32 values; false (logged
// under log_name) for NULL, an empty tensor, a type without a to-float
// routine or an F32 tensor whose byte size does not match.
bool read_tensor_to_f32(const ggml_tensor * tensor, std::vector<float> & out, const char * log_name);

// One LSTM cell step; gate blocks in the order input, forget, cell, output,
// each of p rows. wx and wh are 4p rows of p values; `gates` is scratch of 4p floats.
void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int p, float * h_out, float * c_out, float * gates);
// The rest of the step once `gates` holds the bias plus the input product.
void lstm_cell(const float * h, const float * c, const float * wh, int p, float * h_out, float * c_out, float * gates);

}  // namespace transcribe
