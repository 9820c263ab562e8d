// The pre-norm transformer block of the audio encoders that feed a language
// model (Whisper-style): layer norm, multi-head self-attention with biased
// projections, residual; layer norm, a GELU (erf) feed-forward (ReLU where a
// family asks for it), residual. Both norms use the graph's epsilon.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "base/tensor_binder.h"

#include <ggml.h>

namespace transcribe::prenorm {

// One block's sixteen tensors; k_b may be NULL (a key projection without bias).
struct BlockView {
    ggml_tensor * attn_norm_w, * attn_norm_b;
    ggml_tensor * q_w, * q_b;
    ggml_tensor * k_w, * k_b;
    ggml_tensor * v_w, * v_b;
    ggml_tensor * out_w, * out_b;
    ggml_tensor * ffn_norm_w, * ffn_norm_b;
    ggml_tensor * fc1_w, * fc1_b;
    ggml_tensor * fc2_w, * fc2_b;
};

// x [D, T, B] -> [D, T, B]; n_heads heads of D / n_heads. The mask, added to
// the scaled scores, is [T, T, 1, B] (or NULL for none): F16 with flash
// attention, F16 or F32 without. Flash attention reads keys and values in
// F16 unless the key weight is F32.
enum class Activation { gelu_erf, relu };

// Block i's tensors under "<prefix><i>.": width d, feed-forward f; the key
// bias only when `key_bias`.
void bind_block(weights::Binder & bind, BlockView & b, int32_t i, int64_t d, int64_t f, bool key_bias,
                const char * prefix = "enc.blocks.");

ggml_tensor * block(const Graph & g, ggml_tensor * x, ggml_tensor * mask, const BlockView & view, int n_heads,
                    bool flash, Activation activation = Activation::gelu_erf);

}  // namespace transcribe::prenorm
