// The GigaAM encoder as a ggml graph: log-mel features [T_mel, mels, B] in,
// one row of d_model values per encoder frame out ("rnnt.encoded",
// [d_model, T_enc, B]). Conformer (convolutional subsampling, rotary
// attention blocks) or Zapformer (causal 2-D front end, stages at their own
// time resolution, optional language conditioning). Nothing is computed here.
#pragma once

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/tensors.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * final_node = nullptr;
    // Conformer batches.
    ggml_tensor * attn_pad_mask = nullptr, * conv_pad_mask = nullptr;
    ggml_tensor * subs_mask_s1 = nullptr, * subs_mask_s2 = nullptr;
    // Zapformer, only when frames were padded to the largest stage factor.
    ggml_tensor * valid_mask = nullptr, * attn_mask = nullptr;
    ggml_tensor * language_slot = nullptr;
    int64_t n_valid = 0;  // Zapformer encoder frames before padding
    ggml_tensor * rope = nullptr;
    ggml_tensor * subsample_out = nullptr;
    ggml_tensor * positions = nullptr;  // Conformer
    ggml_tensor * encoded = nullptr;    // "rnnt.encoded"
    std::vector<ggml_tensor *> stage_outs;
    std::vector<DumpStage> dumped;      // the probes, while dumps are on
    ggml_cgraph * graph = nullptr;
};

// An empty build (no graph) on invalid arguments or a Zapformer batch.
EncoderBuild build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                 int n_mel_frames, const char * backend_name, int n_batch, bool batch_masks);

// Uploads the Zapformer rotary matrices; the graph must be allocated.
void fill_zapformer_rope_tables(const EncoderBuild & build, const GigaamHParams & hp);

// One q x q rotation matrix per position (row-major), as the graph uses them.
std::vector<float> zapformer_rope_table(int q, int positions, float base);

}  // namespace transcribe::gigaam
