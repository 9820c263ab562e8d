// The diariser's encoder as graphs: the convolution policy, the block
// settings and the conformer layers every graph of the family shares, and the
// diagnostic pass of a whole utterance through the encoder and the head at
// once, which the chunked stream approximates behind its speaker cache.
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "blocks/conformer.h"
#include "blocks/fast_conformer.h"
#include "blocks/pre_encode.h"
#include "blocks/sortformer/hparams.h"
#include "blocks/sortformer/weights.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

// The network a graph runs: records and weights of a model or of an
// embedded diariser, and the name of the back end its graphs run on.
struct DiarNet {
    const SortformerHParams & hp;
    const fast_conformer::Encoder & encoder;
    const SortformerWeights & head;
    const char * backend_name;
};

// How the subsampling front and the blocks convolve on the net's back end.
conformer::ConvPolicy conv_policy(const DiarNet & net);

// The blocks' settings: every frame attends to every other, flash attention
// unless the environment says otherwise.
conformer::BlockParams block_params(const DiarNet & net, const conformer::ConvPolicy & policy);

// Subsampled frames x [E, N] scaled by sqrt(E) through every conformer
// block; pos is the position input [E, 2N - 1]. Null when a block cannot be built.
ggml_tensor * build_conformer_layers(const Graph & g, const DiarNet & net, const conformer::BlockParams & params,
                                     ggml_tensor * x, ggml_tensor * pos);

// Position input of 2N - 1 rows of E values, positions from N - 1 down to
// -(N - 1).
void fill_position_table(int E, int N, std::vector<float> & inv_freq, std::vector<float> & table);

// Sets the thread count and computes; a failure is logged with the text given.
transcribe_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, int n_threads, const char * failure);

// The whole utterance, T mel-major frames, through the encoder and the head in
// one graph of ctx (a context without data), computed on sched and dumped:
// "enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out",
// "enc.transformer.out" and "diar.preds_offline". TRANSCRIBE_OK,
// TRANSCRIBE_ERR_GGUF (graph), TRANSCRIBE_ERR_OUT_OF_MEMORY (allocation) or
// TRANSCRIBE_ERR_BACKEND (computation).
transcribe_status dump_whole_utterance(ggml_context * ctx, const DiarNet & net, ggml_backend_sched_t sched,
                                       int n_threads, const float * features, int64_t T);

}  // namespace transcribe::sortformer
