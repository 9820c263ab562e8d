// The tensors of a Cohere v2 file bound by name, type and size, and the
// slots the load derives from them (F32 promotions, the folded batch norm,
// packed projections that alias the stored bytes).
#pragma once

#include "arch/cohere_v2/hparams.h"
#include "base/internal.h"
#include "transcribe.h"

#include <ggml.h>

#include <vector>

namespace transcribe::cohere_v2 {

struct EncBlock {
    ggml_tensor * norm_ff1 = nullptr, * ff1_gate_w = nullptr, * ff1_gate_b = nullptr, * ff1_up_w = nullptr,
                * ff1_up_b = nullptr, * ff1_down_w = nullptr, * ff1_down_b = nullptr;
    ggml_tensor * norm_attn = nullptr, * attn_q_w = nullptr, * attn_k_w = nullptr, * attn_v_w = nullptr,
                * attn_out_w = nullptr, * attn_out_b = nullptr, * attn_q_norm = nullptr, * attn_k_norm = nullptr;
    ggml_tensor * norm_conv = nullptr, * conv_pw1_w = nullptr, * conv_pw1_b = nullptr, * conv_dw_w = nullptr,
                * conv_dw_b = nullptr;
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // derived
    ggml_tensor * norm_ff2 = nullptr, * ff2_gate_w = nullptr, * ff2_gate_b = nullptr, * ff2_up_w = nullptr,
                * ff2_up_b = nullptr, * ff2_down_w = nullptr, * ff2_down_b = nullptr;
    // Packed, each an alias over adjacent stored tensors; null when they are not adjacent.
    ggml_tensor * attn_qkv_w = nullptr, * ff1_gate_up_w = nullptr, * ff1_gate_up_b = nullptr,
                * ff2_gate_up_w = nullptr, * ff2_gate_up_b = nullptr;
};

struct DecBlock {
    ggml_tensor * norm_self = nullptr, * self_q_w = nullptr, * self_k_w = nullptr, * self_v_w = nullptr,
                * self_out_w = nullptr, * self_q_norm = nullptr, * self_k_norm = nullptr;
    ggml_tensor * norm_cross = nullptr, * cross_q_w = nullptr, * cross_k_w = nullptr, * cross_v_w = nullptr,
                * cross_out_w = nullptr, * cross_q_norm = nullptr, * cross_k_norm = nullptr;
    ggml_tensor * norm_ff = nullptr, * ffn_gate_w = nullptr, * ffn_up_w = nullptr, * ffn_down_w = nullptr;
    ggml_tensor * self_qkv_w = nullptr, * ffn_gate_up_w = nullptr;  // packed
};

struct BoundaryBlock {
    ggml_tensor * norm_w = nullptr, * norm_b = nullptr, * conv_w = nullptr, * conv_b = nullptr, * pw_w = nullptr,
                * pw_b = nullptr;
};

struct Weights {
    ggml_tensor * pre_encode_conv0_w = nullptr, * pre_encode_conv0_b = nullptr;
    std::vector<ggml_tensor *> pre_encode_dw_w, pre_encode_dw_b, pre_encode_pw_w, pre_encode_pw_b;
    ggml_tensor * pre_encode_out_w = nullptr, * pre_encode_out_b = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor * enc_final_norm = nullptr, * enc_dec_proj = nullptr, * dec_embed = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor * dec_final_norm = nullptr;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;
    ggml_tensor * boundary_enc_proj_w = nullptr, * boundary_enc_proj_b = nullptr, * boundary_subframe_emb = nullptr,
                * boundary_mel_proj_w = nullptr, * boundary_mel_proj_b = nullptr;
    std::vector<BoundaryBlock> boundary_blocks;
    ggml_tensor * boundary_classifier_w = nullptr, * boundary_classifier_b = nullptr;

    // Every non-null loaded slot in a fixed order (no statistics, nothing derived).
    std::vector<ggml_tensor **> all_slots();
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first missing or misfit tensor
// (logged), else TRANSCRIBE_OK.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);

}  // namespace transcribe::cohere_v2
