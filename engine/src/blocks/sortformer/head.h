// Graph builders of the Sortformer diarisation head: the post-LN transformer
// block and the head from encoder frames to one sigmoid probability per
// speaker slot. They only add nodes to the graph they are given.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "blocks/sortformer/hparams.h"
#include "blocks/sortformer/weights.h"

#include <ggml.h>

namespace transcribe::sortformer {

// x [d_model, frames] -> [d_model, frames]: unmasked self-attention over all
// frames, then a ReLU feed-forward, each followed by its layer norm.
ggml_tensor * tf_block(const Graph & g, const SortformerTfBlock & b, ggml_tensor * x, int d_model, int n_heads,
                       int frames);

// Encoder output e [E, T] -> probabilities [S, T].
ggml_tensor * build_head(Graph & g, const SortformerHParams & hp, const SortformerWeights & w, ggml_tensor * e);

}  // namespace transcribe::sortformer
