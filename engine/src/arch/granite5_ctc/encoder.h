// Granite Speech 5 CTC features and encoder: the stacked log-mel rows with
// deltas, the host tables the graph reads (relative position rows, block pad
// masks, frame masks), the encoder graph over a padded batch and its run.
#pragma once

#include "arch/granite5_ctc/granite5_ctc.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::granite5_ctc {

// One time resolution of the encoder.
struct AttnStage {
    int32_t T = 0;    // frames at this resolution
    int32_t n_b = 0;  // attention blocks, ceil(T / r)
    ggml_tensor * pad_mask = nullptr;    // [r, r, 1, n_b * B]
    ggml_tensor * zero_pad = nullptr;    // [d, n_b * r - T, B]; null when the blocks fit exactly
    ggml_tensor * frame_mask = nullptr;  // [1, T, B]; null for a full batch
    std::vector<int32_t> lengths;        // each utterance's valid frames here
};

struct EncoderBuild {
    ggml_tensor * input = nullptr;     // "mel.in" [D_in, T_in, B]
    ggml_tensor * pos_rows = nullptr;  // "enc.pos_rows" [2r - 1]
    std::vector<AttnStage> stages;     // in order of first use
    std::vector<int32_t> layer_stage;  // each layer's stage
    ggml_tensor * output = nullptr;    // "enc.out" [d, T_out, B]
    ggml_tensor * scores = nullptr;    // "enc.ctc_logits" [V, T_out, B]
    ggml_cgraph * graph = nullptr;
    int32_t T_out = 0;
    int32_t B = 0;
    std::vector<int32_t> out_lengths;  // valid frames of each utterance at T_out
    std::vector<DumpStage> recorded;   // kept for dumps
};

// Stacked encoder rows of one utterance: TRANSCRIBE_ERR_INVALID_ARGUMENT for no PCM or less than one hop,
// TRANSCRIBE_ERR_GGUF for a front end of the wrong shape or width (logged), else TRANSCRIBE_OK with the row count.
transcribe_status compute_encoder_input(const MelFrontend & mel, const Granite5CtcHParams & hp, const float * pcm,
                                        int64_t n_samples, int workers, std::vector<float> & rows, int & n_rows);

// 2r - 1 table rows: entry k holds the distance r - 1 - k, shifted by P.
std::vector<int32_t> precompute_pos_rows(int32_t r, int32_t p);
// r x r x ceil(T / r) x B: -1e30 where a block's key is past the utterance.
std::vector<float> precompute_pad_mask(int32_t r, int32_t T, const std::vector<int32_t> & lengths);
// T x B: 1 for the frames inside each utterance.
std::vector<float> precompute_frame_mask(int32_t T, const std::vector<int32_t> & lengths);

// The graph over T_in rows of each utterance (an empty list: one utterance of
// T_in rows); no graph when the sequence runs out or a block does not fit.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHParams & hp,
                                 int32_t T_in, const std::vector<int32_t> & lengths);

// Builds the graph over the session's input rows into `out`, uploads its inputs and computes it: TRANSCRIBE_OK,
// TRANSCRIBE_ERR_GGUF (no graph), TRANSCRIBE_ERR_OUT_OF_MEMORY (memory) or TRANSCRIBE_ERR_BACKEND (scheduler, compute).
transcribe_status run_encoder(Granite5CtcSession & session, const Granite5CtcModel & model, int32_t T_in,
                              const std::vector<int32_t> & lengths, EncoderBuild & out);

}  // namespace transcribe::granite5_ctc
