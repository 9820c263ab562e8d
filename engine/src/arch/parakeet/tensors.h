// The tensors of a Parakeet file, bound by name with their allowed types and
// exact sizes before any data is read.
#pragma once

#include "arch/parakeet/hparams.h"
#include "base/internal.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "transcribe.h"

#include <ggml.h>

#include <vector>

namespace transcribe::parakeet {

// One FastConformer block, names enc.blocks.<i>.<suffix>.
struct ParakeetBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr, * attn_k_b = nullptr;
    ggml_tensor * attn_v_w = nullptr, * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * attn_pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr, * conv_dw_b = nullptr;
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    ggml_tensor * conv_bn_w = nullptr, * conv_bn_b = nullptr;  // the layer norm's weights too
    ggml_tensor * conv_bn_mean = nullptr, * conv_bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;

    conformer::BlockView view() const;
};

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor * wx = nullptr;
        ggml_tensor * wh = nullptr;
        ggml_tensor * bias = nullptr;
    };
};

// A feed-forward speaker kernel added to the subsampled frames (layer 0 only).
struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor * w0 = nullptr, * b0 = nullptr;
    ggml_tensor * w3 = nullptr, * b3 = nullptr;
    bool background = false;
    ggml_tensor * bg_w0 = nullptr, * bg_b0 = nullptr;
    ggml_tensor * bg_w3 = nullptr, * bg_b3 = nullptr;
};

struct ParakeetWeights {
    ggml_tensor * pre_conv0_w = nullptr, * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr, * pre_conv2_b = nullptr;
    ggml_tensor * pre_conv3_w = nullptr, * pre_conv3_b = nullptr;
    ggml_tensor * pre_conv5_w = nullptr, * pre_conv5_b = nullptr;
    ggml_tensor * pre_conv6_w = nullptr, * pre_conv6_b = nullptr;
    ggml_tensor * pre_out_w = nullptr, * pre_out_b = nullptr;
    std::vector<ParakeetBlock> blocks;

    ggml_tensor * pred_embed = nullptr;
    std::vector<ParakeetPredictor::LstmLayer> pred_layers;
    ggml_tensor * joint_enc_w = nullptr, * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr, * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr, * joint_out_b = nullptr;

    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;

    ggml_tensor * prompt_w0 = nullptr, * prompt_b0 = nullptr;
    ggml_tensor * prompt_w2 = nullptr, * prompt_b2 = nullptr;

    std::vector<ParakeetSpkKernel> spk_kernels;

    ggml_tensor * vad_proj_w = nullptr, * vad_proj_b = nullptr;
    ggml_tensor * vad_ctx_w = nullptr, * vad_ctx_b = nullptr;
    ggml_tensor * vad_out_w = nullptr, * vad_out_b = nullptr;

    conformer::PreEncodeView pre_encode() const;
};

// 1 without a context, 4 for the first tensor that is missing or of another
// type or shape (logged), else 0. Stores the CTC class count in hp.
transcribe_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w);

}  // namespace transcribe::parakeet
