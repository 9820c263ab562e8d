// The weights of the Conformer encoder-decoder that Cohere and Canary share:
// the encoder blocks with their subsampling front, the decoder layers and the
// head, the decode limits a run plans with, and the load steps both families
// take over them.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/tensor_binder.h"
#include "blocks/cohere/hparams.h"
#include "blocks/mel_frontend.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::cohere {

struct CohereBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;  // the bias is gone once fused into the position biases
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;
    ggml_tensor * dw_w = nullptr, * dw_b = nullptr;
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;
};

struct CohereAttention {
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
};

struct CohereDecBlock {
    ggml_tensor * norm_self_w = nullptr, * norm_self_b = nullptr;
    CohereAttention self;
    ggml_tensor * norm_cross_w = nullptr, * norm_cross_b = nullptr;
    CohereAttention cross;
    ggml_tensor * norm_ff_w = nullptr, * norm_ff_b = nullptr;
    ggml_tensor * ff_in_w = nullptr, * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr, * ff_out_b = nullptr;
};

struct CohereWeights {
    // The subsampling front.
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv2_w = nullptr, * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr, * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr, * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr, * conv6_b = nullptr;
    ggml_tensor * pre_out_w = nullptr, * pre_out_b = nullptr;
    std::vector<CohereBlock> blocks;
    ggml_tensor * enc_dec_proj_w = nullptr, * enc_dec_proj_b = nullptr;  // the graphs skip a null projection
    ggml_tensor * token_embd = nullptr;  // [H, V]; also the head
    ggml_tensor * pos_enc = nullptr;     // [H, S], learned
    ggml_tensor * embed_norm_w = nullptr, * embed_norm_b = nullptr;
    std::vector<CohereDecBlock> dec_blocks;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    ggml_tensor * head_w = nullptr;  // [H, V]; null: the token table is the head
    ggml_tensor * head_b = nullptr;  // [V]
};

// What a decoding run may ask of the model's context.
struct DecodeLimits {
    bool known = false;
    int32_t max_positions = 0;     // decoder positions
    int32_t prompt_tokens = 10;    // the fixed prompt
    int32_t min_budget = 512;      // the fewest new tokens any utterance is allowed
    double ms_per_encoder_frame = 0.0;
    int64_t kv_values_per_position = 0;  // both caches' values per decoder position
};

// What the families with this encoder share at load: the encoder's tensors
// (subsampling front, then the blocks), the front end from the stt.frontend
// keys and the optional stored tables, and the load-time derived weights.
void bind_encoder(weights::Binder & bind, const CohereHParams & hp, CohereWeights & w);
// How a family names the tensors of decoder layer i: layer + i + "." + part.
struct DecoderNames {
    const char * layer;  // "dec.blocks."
    const char * norm_self, * norm_cross, * norm_ff;
    const char * out;  // the attention output projections' part
    const char * ff_in, * ff_out;
};
// The layer's tensors of width h and feed-forward width inner, in file order.
void bind_decoder_layer(weights::Binder & bind, const DecoderNames & names, int64_t h, int64_t inner, int i,
                        CohereDecBlock & b);
MelConfig mel_config(const CohereHParams & hp);
// TRANSCRIBE_ERR_GGUF for a stored table of another type or size.
transcribe_status read_frontend_tables(Loader & loader, const CohereHParams & hp, const char * name, MelConfig & config);
// Each block's batch norm as scale and shift, held in ctx/buffer on the plan's last (CPU) back end; 7 without memory.
transcribe_status fold_block_batch_norms(std::vector<CohereBlock> & blocks, int64_t d, const BackendPlan & plan,
                                         ggml_context_ptr & ctx, SafeBufferPtr & buffer);
// F16 pointwise convolutions as F32 copies on the CPU (see load_common).
transcribe_status promote_block_pointwise(std::vector<CohereBlock> & blocks, BackendPlan & plan, const char * name,
                                          ggml_context_ptr & ctx, SafeBufferPtr & buffer);
// A context of `count` tensor descriptions and no data; NULL without memory.
ggml_context * derived_context(size_t count);

}  // namespace transcribe::cohere
