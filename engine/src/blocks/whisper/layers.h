// The pieces the Whisper graphs are made of (and a few that the Cohere and
// Moonshine graphs reuse): heads, the attention core and the feed-forward residual.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "blocks/whisper/weights.h"

#include <ggml.h>

namespace transcribe::whisper::layers {

// The context of a graph on these weights: their int8 products where packed.
Graph graph(ggml_context * ctx, const WhisperWeights & w, bool dumping = false);

// A projection [D, n] as heads [hd, n, H] (a permuted view; contiguous when asked).
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int n_heads, bool contiguous);

// Scaled dot-product attention of q [hd, nq, H, B] over k, v [hd, nk, H, B]
// (rows may be strided views); mask F16 [nk, nq, 1, B] or NULL. Returns [D, nq * B].
// The scores are scaled by `scale`, 1/sqrt(hd) when it is 0 (zero-padded heads keep their true size's).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     bool flash, float scale = 0.0f);

// x + fc2(gelu(fc1(LN(x)))).
ggml_tensor * feed_forward(const Graph & g, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b);

// A graph of the given node budget, or NULL with "<what>: ggml_new_graph_custom failed" logged.
ggml_cgraph * new_graph(ggml_context * ctx, int nodes, const char * what);

}  // namespace transcribe::whisper::layers
