// The Whisper encoder graph: log-mel frames through the two-convolution stem,
// the position table and the pre-norm blocks. The builder adds nodes to the
// caller's no-allocation context and returns the tensors the caller fills and
// reads; an empty record (graph NULL) with one error line when it cannot build.
#pragma once

#include "base/internal.h"
#include "blocks/whisper/hparams.h"
#include "blocks/whisper/weights.h"

#include <ggml.h>

#include <vector>

namespace transcribe::whisper {

struct WhisperEncoderGraph {
    ggml_tensor * mel_in = nullptr;  // F32 [M, frames], the M values of a frame together
    ggml_tensor * out = nullptr;     // F32 [D, frames / 2]
    ggml_tensor * conv1_out = nullptr, * conv2_out = nullptr, * pos_emb = nullptr, * embed_out = nullptr;
    ggml_tensor * first_block_out = nullptr, * last_block_out = nullptr, * final = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

// Frames must be even and give at most max_source_positions encoder frames.
WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash);
// Writes the encoder's stages into the dump directory once computed. The
// recogniser's list (numbered) has the position table and names the blocks
// "encoder.block%zu.out"; the classifier's has no position table and names
// every block "encoder.block".
void dump_encoder_stages(const WhisperEncoderGraph & g, bool numbered_blocks);

}  // namespace transcribe::whisper
