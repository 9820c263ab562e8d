// The weights a Cohere v2 load derives once the stored data is resident:
// F32 copies of half-precision weights on CPU-kind back ends, the folded
// batch norms, and packed projections laid over adjacent stored tensors.
#pragma once

#include "arch/cohere_v2/cohere_v2.h"
#include "base/internal.h"

#include <ggml.h>

#include <vector>

namespace transcribe::cohere_v2 {

// Whether any encoder block matrix is stored quantized.
bool weights_are_quantized(const Weights & w);
// Promotion, then the batch norms, then packing: TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status derive_weights(CohereV2Model & m);
// One tensor over the members' bytes when they lie back to back in one
// buffer (vectors end to end, or matrices of one row length); else NULL.
ggml_tensor * alias_concat(ggml_context * ctx, const std::vector<ggml_tensor *> & members);

}  // namespace transcribe::cohere_v2
