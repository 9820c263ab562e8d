// The Whisper weight tensors, bound by name, type and shape from the model's
// tensor descriptions. The front-end and encoder half is shared with Smart Turn.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/weights.h"
#include "blocks/whisper/hparams.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe {
class Int8Packs;
}

namespace transcribe::whisper {

struct WhisperEncBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr;
    ggml_tensor * attn_v_w = nullptr, * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
};

// One attention of a decoder block; the key projection has no bias.
struct WhisperAttention {
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
};

struct WhisperDecBlock {
    ggml_tensor * norm_self_w = nullptr, * norm_self_b = nullptr;
    WhisperAttention self;
    ggml_tensor * norm_cross_w = nullptr, * norm_cross_b = nullptr;
    WhisperAttention cross;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
};

struct WhisperWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft/2+1, M]
    ggml_tensor * window = nullptr;          // [n_fft]
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * enc_pos_emb = nullptr;  // [D, S]
    ggml_tensor * enc_final_norm_w = nullptr, * enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;

    ggml_tensor * dec_token_embd = nullptr;  // [D, V], also the output head
    ggml_tensor * dec_pos_emb = nullptr;     // [D, T]
    ggml_tensor * dec_final_norm_w = nullptr, * dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;

    // Our CPU kernels, once the weights are on the CPU back end: the repacked
    // int8 products (owned by the model) and the encoder's tiled attention.
    const Int8Packs * int8 = nullptr;
    bool tiled_attention = false;
};

// The types a weight matrix may be stored as.
const std::vector<ggml_type> & matrix_types();

// The front-end tables and the encoder; TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context, TRANSCRIBE_ERR_GGUF at the
// first tensor missing or of another type or shape (the lookup logs why).
transcribe_status build_whisper_encoder_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w);
// The encoder part, then the decoder.
transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w);

// On the CPU back end, repacks every Q8_0 matrix of the blocks and the tied
// head into `packs` and points w at our kernels; elsewhere leaves ggml's.
void use_cpu_kernels(WhisperWeights & w, Int8Packs & packs, ggml_backend_t backend);

// The tensors of a model file: their descriptions reopened into `ctx`, bound
// by `bind`, the back ends of the request chosen, the data mapped or read.
struct PlacedWeights {
    ggml_context_ptr & ctx;
    BackendPlan & plan;
    load_common::WeightStorage & storage;
};
transcribe_status place_file_weights(const Loader & loader, const transcribe_model_load_params * params,
                                     int32_t request, const char * log_name,
                                     const std::function<transcribe_status(ggml_context *)> & bind, PlacedWeights out,
                                     transcribe_model & model);

}  // namespace transcribe::whisper
