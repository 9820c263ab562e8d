// The MedASR family: log-mel features through two dense layers and two
// strided convolutions (time reduced four times), a conformer with rotary
// attention and weighted residuals, a CTC projection, and greedy CTC decoding
// on the host with a time span per token. Its weights, model and session
// objects, the loaders and the operations table.
#pragma once

#include "arch/medasr/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <optional>
#include <vector>

namespace transcribe::medasr {

struct MedAsrBlock {
    ggml_tensor * norm_ff1_w = nullptr, * ff1_up_w = nullptr, * ff1_down_w = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * attn_q_w = nullptr, * attn_k_w = nullptr, * attn_v_w = nullptr,
                * attn_o_w = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * conv_pw1_w = nullptr, * conv_dw_w = nullptr, * conv_pw2_w = nullptr;
    ggml_tensor * norm_ff2_w = nullptr, * ff2_up_w = nullptr, * ff2_down_w = nullptr;
    ggml_tensor * norm_post_w = nullptr;
};

// One layer's batch-norm tensors as the file holds them, folded at load.
struct RawBnTensors {
    ggml_tensor * weight = nullptr, * bias = nullptr, * running_mean = nullptr, * running_var = nullptr;
};
// One record per layer, private to the load in progress.
using RawBnCatalog = std::vector<RawBnTensors>;

struct MedAsrWeights {
    ggml_tensor * mel_filterbank = nullptr, * window = nullptr;
    ggml_tensor * dense0_w = nullptr, * dense0_b = nullptr;
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * dense1_w = nullptr, * dense1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor * out_norm_w = nullptr;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;
    // The folded batch norm of each layer on the host, uploaded at every run.
    std::vector<std::vector<float>> bn_scale, bn_shift;
};

class MedAsrModel : public transcribe_model {
public:
    MedAsrModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }
    // With weights and a front end: what a run needs.
    bool runnable() const { return !plan.backends.empty() && mel.has_value(); }

    Tokenizer tokenizer_;
    MedAsrHParams hparams;
    MedAsrWeights weights;
    ggml_context_ptr tensors;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::optional<MelFrontend> mel;  // built last by the weights phase
};

struct MedAsrSession : transcribe_session {
    void on_scratch_released() override { scores_tensor = nullptr; }

    ggml_tensor * scores_tensor = nullptr;  // the last run's raw scores, in its compute context
    std::vector<float> features;            // frame-major mel rows of the last run
    std::vector<float> encoder_output;      // for dumps
    std::vector<float> scores;              // frame-major CTC scores
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor find_tensor refuses; fills
// the catalog with each layer's batch-norm tensors.
transcribe_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w,
                                       RawBnCatalog & catalog);
// The catalog folded into the weights' host scale and shift, then emptied: TRANSCRIBE_OK,
// TRANSCRIBE_ERR_INVALID_ARGUMENT without layers, TRANSCRIBE_ERR_GGUF for a catalog that does not match the model.
transcribe_status fuse_batch_norm(const MedAsrHParams & hp, MedAsrWeights & w, RawBnCatalog & catalog);
void apply_family_invariants(transcribe_model & model);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::medasr
