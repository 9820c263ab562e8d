// Granite Speech hyper-parameters: the stt.granite.* and stt.frontend.* keys
// of a model file, checked once all are read, and the lengths they imply.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite {

struct GraniteHParams : audio_lm::DecoderHParams {
    std::string variant;

    // Encoder.
    int32_t enc_n_layers = 0;     // L
    int32_t enc_hidden = 0;       // E
    int32_t enc_n_heads = 0;      // Ha
    int32_t enc_head_dim = 0;     // Dh
    int32_t enc_input_dim = 0;    // two stacked mel frames
    int32_t enc_output_dim = 0;   // Dc, classes of the mid-encoder layer
    int32_t enc_ff_mult = 0;      // Fm
    int32_t enc_conv_kernel = 0;  // K
    int32_t enc_conv_expansion = 0;  // X
    int32_t enc_max_pos_emb = 0;  // P: the position tables have 2P + 1 rows
    int32_t enc_context_size = 0;  // C, the attention block length
    std::vector<int32_t> cat_hidden_layers;  // block numbers (from 1) whose outputs join the encoder's

    // Q-Former projector.
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;        // Q
    int32_t prj_intermediate = 0;  // I
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;  // Ce
    int32_t prj_cross_attn_frequency = 0;  // recorded only: every layer has cross-attention
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;  // recorded only
    std::string prj_position_embedding_type;

    // Decoder.
    std::string dec_hidden_act;
    bool dec_tie_word_embeddings = false;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;

    int32_t audio_token_id = 0;  // recorded only: the prompt has its own placeholders
    int32_t downsample_rate = 0;  // D
    int32_t window_size = 0;      // W

    audio_lm::FrontendKeys frontend;

    // Copied from the tokenizer after the keys.
    int32_t pad_id = -1;

    int64_t conv_channels() const { return int64_t{enc_conv_expansion} * enc_hidden; }
    // Query slots of one projector window, W / D.
    int32_t queries_per_window() const { return downsample_rate > 0 ? window_size / downsample_rate : 0; }
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs cannot take.
transcribe_status read_granite_hparams(const gguf_context * ctx, GraniteHParams & hp);

// The longest audio whose tokens leave 320 positions of the context free; 0
// when nothing is stated.
int64_t granite_max_audio_ms(const GraniteHParams & hp);

using audio_lm::decoder_shape;

}  // namespace transcribe::granite
