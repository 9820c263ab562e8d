// Per-tensor precision requests on ggml nodes.
#pragma once

#include "base/internal.h"

#include <ggml.h>

namespace transcribe {

// Asks for F32 accumulation in a matrix product or flash attention node
// (back ends that accumulate in half precision otherwise); returns the node.
inline ggml_tensor * prec_set_acc(ggml_tensor * t) {
    if (t && t->op == GGML_OP_MUL_MAT) ggml_mul_mat_set_prec(t, GGML_PREC_F32);
    if (t && t->op == GGML_OP_FLASH_ATTN_EXT) ggml_flash_attn_ext_set_prec(t, GGML_PREC_F32);
    return t;
}

}  // namespace transcribe
