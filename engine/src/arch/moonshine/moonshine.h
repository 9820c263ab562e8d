// The Moonshine family: an attention encoder-decoder for short utterances
// that reads raw 16 kHz samples through a three-layer convolution stem,
// partial rotary positions in every attention and a SwiGLU decoder whose
// token table is also its output head. Its weights, model and session
// objects, the loaders and the operations table.
#pragma once

#include "arch/family.h"
#include "arch/moonshine/cache.h"
#include "arch/moonshine/hparams.h"
#include "base/backend.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/tensor_binder.h"
#include "base/weights.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::moonshine {

struct MoonshineEncBlock {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_k_w = nullptr, * attn_v_w = nullptr, * attn_out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr, * fc2_w = nullptr, * fc2_b = nullptr;
};

struct MoonshineDecBlock {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * self_q_w = nullptr, * self_k_w = nullptr, * self_v_w = nullptr, * self_out_w = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * cross_q_w = nullptr, * cross_k_w = nullptr, * cross_v_w = nullptr, * cross_out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;  // [d, 2 x ffn]: value rows, then gate rows
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
};

struct MoonshineWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr, * conv2_b = nullptr;
    ggml_tensor * conv_norm_w = nullptr, * conv_norm_b = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm_w = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

class MoonshineModel : public transcribe_model {
public:
    MoonshineModel() = default;
    ~MoonshineModel() override;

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

// Layer i's tensors, "enc.blocks.%d.*" and "dec.blocks.%d.*", bound in file
// order; the attention of an encoder block is `width` wide. The streaming
// sibling names and shapes its blocks alike.
void bind_encoder_block(weights::Binder & bind, int i, int64_t d, int64_t width, int64_t ffn, MoonshineEncBlock & b);
void bind_decoder_block(weights::Binder & bind, int i, int64_t d, int64_t ffn, MoonshineDecBlock & b);

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor find_tensor refuses.
transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);
// 16 kHz, no timestamps, no translation, feature bit 0x8.
void apply_family_invariants(transcribe_model & model);

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::moonshine
