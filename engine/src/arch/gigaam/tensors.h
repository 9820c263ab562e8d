// The tensors of a GigaAM file, bound by name with their allowed types and
// exact sizes before any data is read.
#pragma once

#include "arch/gigaam/hparams.h"
#include "base/int8_product.h"
#include "base/internal.h"
#include "transcribe.h"

#include <ggml.h>

#include <vector>

namespace transcribe::gigaam {

struct GigaamBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr, * conv_dw_b = nullptr;
    ggml_tensor * conv_ln_w = nullptr, * conv_ln_b = nullptr;
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr, * attn_k_b = nullptr;
    ggml_tensor * attn_v_w = nullptr, * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;
};

struct ZapformerLayerWeights {
    ggml_tensor * ff1_in_w = nullptr, * ff1_in_b = nullptr, * ff1_out_w = nullptr, * ff1_out_b = nullptr;
    ggml_tensor * attn_in_norm_w = nullptr;
    ggml_tensor * attn_qk_in_w = nullptr, * attn_qk_in_b = nullptr;
    ggml_tensor * attn_vg_in_w = nullptr, * attn_vg_in_b = nullptr;
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    // Null in a stage without convolution (conv_kernel 0), with the second feed-forward.
    ggml_tensor * conv_in_w = nullptr, * conv_in_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr, * conv_dw_b = nullptr;
    ggml_tensor * conv_weighted_mean_w = nullptr;
    ggml_tensor * conv_out_w = nullptr, * conv_out_b = nullptr;
    ggml_tensor * ff2_in_w = nullptr, * ff2_in_b = nullptr, * ff2_out_w = nullptr, * ff2_out_b = nullptr;
    ggml_tensor * out_norm_w = nullptr;
    // Null unless the layer is a FiLM layer.
    ggml_tensor * film_w = nullptr, * film_b = nullptr;
};

struct ZapformerStageWeights {
    ggml_tensor * proj_w = nullptr;
    ggml_tensor * proj_out_w = nullptr;
    std::vector<ZapformerLayerWeights> layers;
};

struct GigaamPredictor {
    struct LstmLayer {
        ggml_tensor * wx = nullptr;
        ggml_tensor * wh = nullptr;
        ggml_tensor * bias = nullptr;
    };
};

struct GigaamWeights {
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;

    // Conformer.
    ggml_tensor * pre_conv0_w = nullptr, * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr, * pre_conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;

    // Zapformer front end.
    ggml_tensor * fe_conv0_w = nullptr, * fe_conv0_b = nullptr;
    ggml_tensor * fe_conv1_w = nullptr, * fe_conv1_b = nullptr;
    ggml_tensor * fe_conv2_w = nullptr, * fe_conv2_b = nullptr;
    ggml_tensor * fe_dw_w = nullptr, * fe_dw_b = nullptr;
    ggml_tensor * fe_pw1_w = nullptr, * fe_pw1_b = nullptr;
    ggml_tensor * fe_pw2_w = nullptr, * fe_pw2_b = nullptr;
    ggml_tensor * fe_out_w = nullptr, * fe_out_b = nullptr;
    std::vector<ZapformerStageWeights> stages;

    // Language conditioning.
    ggml_tensor * lang_embed = nullptr;
    ggml_tensor * fusion0_w = nullptr, * fusion0_emb_w = nullptr, * fusion0_b = nullptr;
    ggml_tensor * fusion1_w = nullptr, * fusion1_b = nullptr;

    // RNN-T head.
    ggml_tensor * pred_embed = nullptr;
    std::vector<GigaamPredictor::LstmLayer> lstm;
    ggml_tensor * joint_enc_w = nullptr, * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr, * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr, * joint_out_b = nullptr;

    // CTC head.
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;

    // The encoder's repacked int8 products (owned by the model), when the CPU runs them.
    const Int8Packs * int8 = nullptr;
};

// Repacks the encoder's linear weights into `packs` and points w.int8 at
// them when any could be (a CPU back end and VNNI).
void pack_encoder_products(GigaamWeights & w, Int8Packs & packs);

// TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF for the first tensor missing,
// of a refused type or of other sizes (logged), or a language tensor that breaks its rules.
transcribe_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w);

}  // namespace transcribe::gigaam
