// The Cohere v2 family: a Conformer encoder with CTC and word-boundary
// timestamp heads, a decoder with grouped key/value heads, its own text
// processor, long audio cut at quiet points and word times from a forced
// alignment.
#pragma once

#include "arch/cohere_v2/hparams.h"
#include "arch/cohere_v2/text_processor.h"
#include "arch/cohere_v2/weights.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"

#include <ggml-cpp.h>

#include <memory>

namespace transcribe::cohere_v2 {

class CohereV2Model : public transcribe_model {
public:
    CohereV2Model() = default;

    HParams hparams;
    Weights weights;
    TextProcessor text;
    ggml_context_ptr weight_ctx;  // the file's tensor descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context_ptr f32_ctx;  // F32 copies of half-precision weights (CPU back ends)
    SafeBufferPtr f32_buffer;
    ggml_context_ptr bn_ctx;  // folded batch norms
    SafeBufferPtr bn_buffer;
    ggml_context_ptr pack_ctx;  // aliases over adjacent weights; no buffer of its own
    bool weights_quantized = false;
    std::unique_ptr<MelFrontend> frontend;
    bool frontend_ready = false;
};

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * model);
// The capabilities and feature bits every Cohere v2 model has.
void apply_family_invariants(transcribe_model & model);

}  // namespace transcribe::cohere_v2
