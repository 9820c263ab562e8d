// The work of a graph's matrix products, ggml's own and our int8 ones, which
// are two custom nodes: the activations quantised into I8 rows, then the
// product reading them.
#pragma once

#include "ggml.h"

namespace orvel::bench {

inline bool int8_product(const ggml_tensor * t) {
    return t->op == GGML_OP_CUSTOM && t->src[0] != nullptr && t->src[0]->type == GGML_TYPE_I8;
}

// Two operations per multiply-add: the depth (for an int8 product, the length
// of the rows its quantisation node read) times the outputs; 0 for any other node.
inline double product_flops(const ggml_tensor * t) {
    if (t->op == GGML_OP_MUL_MAT) return 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    if (int8_product(t))
        return 2.0 * static_cast<double>(t->src[0]->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    return 0.0;
}

}  // namespace orvel::bench
