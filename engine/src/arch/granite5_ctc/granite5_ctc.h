// The Granite Speech 5 CTC family: log-mel features with deltas stacked two
// frames to a row, a conformer with block-local Shaw attention that halves
// its sequence after chosen layers and feeds an intermediate CTC
// distribution back once, and greedy CTC decoding on the host. Its weights,
// model and session objects, the loaders and the operations table.
#pragma once

#include "arch/granite5_ctc/hparams.h"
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

namespace transcribe::granite5_ctc {

struct Granite5CtcEncBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;
    ggml_tensor * attn_kv_w = nullptr;  // keys first, then values
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * attn_rel_pos = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr;
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load, not in the file
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;
};

struct Granite5CtcWeights {
    ggml_tensor * input_w = nullptr, * input_b = nullptr;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;
    ggml_tensor * bypass_w = nullptr, * bypass_b = nullptr;
    std::vector<Granite5CtcEncBlock> blocks;
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
};

class Granite5CtcModel : public transcribe_model {
public:
    Granite5CtcModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }
    // With weights and a front end: what a run needs.
    bool runnable() const { return !plan.backends.empty() && mel.has_value(); }

    Tokenizer tokenizer_;
    Granite5CtcHParams hparams;
    Granite5CtcWeights weights;
    ggml_context_ptr tensors;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context_ptr fusion;  // the folded batch-norm tensors
    SafeBufferPtr fusion_buffer;
    std::optional<MelFrontend> mel;  // built by the weights phase
};

struct Granite5CtcSession : transcribe_session {
    std::vector<float> input_rows;  // the encoder input rows of the last run
    std::vector<float> scores;      // its CTC scores, frame-major
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor find_tensor refuses.
transcribe_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp, Granite5CtcWeights & w);
// scale = weight / sqrt(running variance + 1e-5), shift = bias - running mean * scale, per layer into F32 tensors on
// the CPU back end: TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status fuse_batch_norm(Granite5CtcModel & model);
void apply_family_invariants(transcribe_model & model);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::granite5_ctc
