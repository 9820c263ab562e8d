// The tensors of a Sortformer diariser: the FastConformer encoder (the
// subsampling front and one block per layer, batch norm folded at load) and
// the diarisation head (projection, post-LN transformer blocks, two output
// layers). Bound by name, with an optional prefix for a diariser embedded in
// another model's file.
#pragma once

#include "base/internal.h"
#include "blocks/fast_conformer.h"
#include "blocks/sortformer/hparams.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

struct SortformerTfBlock {
    ggml_tensor * norm_1_w = nullptr, * norm_1_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr, * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr, * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr, * ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor * encoder_proj_w = nullptr, * encoder_proj_b = nullptr;
    std::vector<SortformerTfBlock> blocks;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr, * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr, * spk_head_b = nullptr;  // bound and checked, used by no graph
};

// The folded batch-norm tensors of an encoder; the buffer goes first.
struct FusedBatchNorm {
    void reset();

    ggml_context_ptr ctx;
    SafeBufferPtr buffer;
};

// A diariser inside another model's file, under a tensor-name prefix.
struct SortformerEmbedded {
    SortformerHParams hparams;
    fast_conformer::Encoder encoder;
    SortformerWeights head;
};

// Every encoder tensor under prefix + name (NULL prefix: none): TRANSCRIBE_ERR_GGUF with "sortformer: missing conformer
// tensor <name>" for the first one absent, or the type or shape fault of one present (batch-norm tensors F32 [E]).
transcribe_status load_conformer_weights(ggml_context * ctx, const SortformerHParams & hp, fast_conformer::Encoder & w,
                                         const char * prefix);
// The head tensors with their shapes checked: TRANSCRIBE_ERR_GGUF with "sortformer: missing tensor <name>" or "...
// shape mismatch: have [a,b] want [c,d]".
transcribe_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                           const char * prefix);
// scale and shift per block into F32 tensors on the back end: TRANSCRIBE_OK (nothing for no blocks) or
// TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status fuse_conformer_bn_core(std::vector<fast_conformer::Block> & blocks, int64_t channels, ggml_backend_t backend,
                                         FusedBatchNorm & out);

// The loader calls of a host model carrying a diariser: TRANSCRIBE_ERR_INVALID_ARGUMENT without a GGUF or weight
// context, else the first failing status of the reads and bindings.
transcribe_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * ctx, const char * prefix,
                                         SortformerEmbedded & out);
transcribe_status fuse_embedded_diar_bn(SortformerEmbedded & diarizer, ggml_backend_t backend, FusedBatchNorm & out);

}  // namespace transcribe::sortformer
