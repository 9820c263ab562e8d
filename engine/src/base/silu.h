// SiLU on the host, for kernels that finish their own output: y[i] =
// SiLU(y[i] + bias) in place over n contiguous floats, as v / (1 + exp(-v))
// with the vector exp of the widest kernels this CPU runs (base/vector_exp.h).
// The same on every kernel of one process, so their results agree to the bit.
#pragma once

#include <cstdint>

namespace transcribe {

void add_silu(float * y, int64_t n, float bias);

}  // namespace transcribe
