// The ECAPA-TDNN spoken-language identifier: a log-mel front end, a TDNN
// encoder with SE-Res2Net blocks and attentive statistics pooling, and a
// small classifier with one raw score per language label. Its weights, the
// model object, the loaders and the family's operations table.
#pragma once

#include "arch/ecapa_tdnn/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/langid_labels.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"

#include <ggml-cpp.h>

#include <array>
#include <optional>

namespace transcribe::ecapa_tdnn {

inline constexpr const char * k_default_variant = "lang-id-voxlingua107-ecapa";

// A pointwise (kernel 1) layer with its folded batch norm.
struct TdnnLayer {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * bn_scale = nullptr;
    ggml_tensor * bn_shift = nullptr;
};

// One SE-Res2Net block: seven dilated sub-convolutions between two pointwise
// layers, then squeeze-excitation.
struct Block {
    TdnnLayer tdnn1;
    std::array<TdnnLayer, k_res2net_scale - 1> res2;  // weight: w x w x kernel (input, output, tap)
    TdnnLayer tdnn2;
    ggml_tensor * se_c1_weight = nullptr, * se_c1_bias = nullptr;
    ggml_tensor * se_c2_weight = nullptr, * se_c2_bias = nullptr;
};

struct Weights {
    ggml_tensor * mel_filterbank = nullptr;
    TdnnLayer blk0;  // weight: num_mels x C x kernel (input, output, tap)
    std::array<Block, 3> blocks;
    ggml_tensor * mfa_w[3] = {};
    ggml_tensor * mfa_bias = nullptr, * mfa_bn_scale = nullptr, * mfa_bn_shift = nullptr;
    ggml_tensor * asp_x_weight = nullptr, * asp_mean_weight = nullptr, * asp_std_weight = nullptr;
    ggml_tensor * asp_bias = nullptr, * asp_bn_scale = nullptr, * asp_bn_shift = nullptr;
    ggml_tensor * asp_attn_weight = nullptr, * asp_attn_bias = nullptr;
    ggml_tensor * fc_weight = nullptr, * fc_bias = nullptr;
    ggml_tensor * cls_l1_weight = nullptr, * cls_l1_bias = nullptr;
    ggml_tensor * cls_out_weight = nullptr, * cls_out_bias = nullptr;
    // The first layer rearranged at load: im2col_width x C, one row per output channel.
    ggml_tensor * blk0_im2col = nullptr;
};

struct Model : transcribe_model {
    HParams hparams;
    Weights weights;
    LangidLabels labels;
    BackendPlan plan;
    ggml_context_ptr weight_ctx;  // the file's tensor descriptions
    ggml_context_ptr derived_ctx;
    SafeBufferPtr derived_buffer;
    load_common::WeightStorage storage;
    std::optional<MelFrontend> mel;  // absent on metadata-only loads
};

// Binds every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT
// without a context, or TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);
// Streams the tensors that are not memory-mapped, widening Q8_0 data to the F16 its tensor was retyped to:
// TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF.
transcribe_status stream_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                 const load_common::WeightStorage & storage);
// The first layer's im2col matrix in a buffer of its own: TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status build_derived_weights(Model & model);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);

}  // namespace transcribe::ecapa_tdnn
