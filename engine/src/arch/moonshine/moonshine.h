// The Moonshine family: an attention encoder-decoder for short utterances
// that reads raw 16 kHz samples through a three-layer convolution stem,
// partial rotary positions in every attention and a SwiGLU decoder whose
// token table is also its output head. Its weights, model and session
// objects, the loaders and the operations table.
#pragma once

#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/tensor_binder.h"
#include "base/weights.h"
#include "blocks/moonshine/cache.h"
#include "blocks/moonshine/hparams.h"
#include "blocks/moonshine/weights.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::moonshine {

class MoonshineModel : public transcribe_model {
public:
    MoonshineModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    MoonshineHParams hparams;
    ggml_context_ptr weights_ctx;  // the weight tensors' descriptions
    MoonshineWeights weights;
    BackendPlan plan;
    load_common::WeightStorage storage;
};

struct MoonshineSession : transcribe_session {
    ~MoonshineSession() override;

    std::vector<float> enc_out;  // the last encoder output, dec_d_model x n_enc_frames
    int32_t n_enc_frames = 0;
    MoonshineKvCache kv;
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor find_tensor refuses.
transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);
// 16 kHz, no timestamps, no translation, feature bit 0x8.
void apply_family_invariants(transcribe_model & model);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::moonshine
