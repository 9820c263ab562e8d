// The Canary family: the Conformer encoder of the Cohere family (128 log-mel
// bands, 8x subsampling) with an optional projection, and a pre-norm
// transformer decoder with its own head, steered by a prompt of special
// tokens (languages, task, punctuation); it transcribes and translates.
// Its weights, the model object, the loaders and the operations table.
#pragma once

#include "arch/canary/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/weights.h"
#include "blocks/cohere/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <optional>

namespace transcribe::canary {

// The shared graphs' weights: dec_blocks hold the decoder layers, head_w the separate head.
using CanaryWeights = cohere::CohereWeights;

class CanaryModel : public transcribe_model {
public:
    CanaryModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    CanaryHParams hparams;
    CanaryWeights weights;
    cohere::DecodeLimits limits;
    ggml_context_ptr tensors;  // the file's tensor descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context_ptr bn_ctx;  // the folded batch norms
    SafeBufferPtr bn_buffer;
    ggml_context_ptr promoted_ctx;  // F32 pointwise weights on the CPU
    SafeBufferPtr promoted_buffer;
    std::optional<MelFrontend> mel;
};

void apply_family_invariants(transcribe_model & model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);

}  // namespace transcribe::canary
