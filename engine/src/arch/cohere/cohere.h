// The Cohere family: a Conformer encoder over 128 log-mel bands with 8x
// subsampling, a projection to the decoder width and a pre-norm transformer
// decoder whose head is the token table; greedy decoding from a fixed prompt.
// The model object, the loaders and the operations table; its network is
// in blocks/cohere/, which Canary shares.
#pragma once

#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/tensor_binder.h"
#include "base/weights.h"
#include "blocks/cohere/hparams.h"
#include "blocks/cohere/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <optional>
#include <vector>

namespace transcribe::cohere {

class CohereModel : public transcribe_model {
public:
    CohereModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    CohereHParams hparams;
    CohereWeights weights;
    DecodeLimits limits;
    ggml_context_ptr tensors;  // the file's tensor descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context_ptr bn_ctx;  // the folded batch norms
    SafeBufferPtr bn_buffer;
    ggml_context_ptr q_bias_ctx;  // the position biases with the query bias added
    SafeBufferPtr q_bias_buffer;
    ggml_context_ptr promoted_ctx;  // F32 pointwise weights on the CPU
    SafeBufferPtr promoted_buffer;
    std::optional<MelFrontend> mel;
};

void apply_family_invariants(transcribe_model & model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);
transcribe_status fuse_batch_norm(CohereModel & model);
transcribe_status fuse_encoder_q_bias(CohereModel & model);
transcribe_status promote_conv_pw_to_f32_on_cpu(CohereModel & model);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);

}  // namespace transcribe::cohere
