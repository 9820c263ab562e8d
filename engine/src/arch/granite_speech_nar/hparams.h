// Granite Speech NAR hyper-parameters: the stt.granite_nar.* and
// stt.frontend.* keys of a model file, the checks that keep the graphs'
// views and products inside their tensors, and the lengths they imply.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/audio_lm/decoder.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::granite_nar {

struct GraniteNarHParams {
    // Encoder.
    int32_t enc_n_layers = 0;       // L
    int32_t enc_hidden = 0;         // E
    int32_t enc_n_heads = 0;        // Ha
    int32_t enc_head_dim = 0;       // Dh
    int32_t enc_input_dim = 0;      // I, two stacked mel frames
    int32_t enc_output_dim = 0;     // Dc, character classes
    int32_t bpe_output_dim = 0;     // Db, BPE classes; 0: no BPE head
    int32_t bpe_pool_window = 0;    // Wb, frames per BPE window
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;    // recorded only: the class layer sits after block L / 2
    int32_t enc_ff_mult = 0;        // Fm
    int32_t enc_conv_kernel = 0;    // K
    int32_t enc_conv_expansion = 0;  // X
    int32_t enc_max_pos_emb = 0;    // P
    int32_t enc_context_size = 0;   // C, the attention block length
    std::vector<int32_t> layer_indices;  // captured blocks: from 1, or from the end when negative, 0 the first

    // Projector.
    int32_t prj_n_layers = 0;       // Lp
    int32_t prj_hidden = 0;         // Q
    int32_t prj_mlp_ratio = 0;      // R
    int32_t prj_n_heads = 0;        // Hp
    int32_t prj_encoder_dim = 0;    // Ep
    int32_t prj_num_encoder_layers = 0;  // Ne
    int32_t prj_block_size = 0;     // B, encoder frames per window
    int32_t prj_downsample_rate = 0;  // Dr
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;      // recorded only
    bool prj_mlp_bias = true;       // recorded only
    bool scale_projected_embeddings = true;  // recorded only

    // Decoder.
    int32_t dec_n_layers = 0;       // Lt
    int32_t dec_hidden = 0;         // H
    int32_t dec_intermediate = 0;   // Fi
    int32_t dec_n_heads = 0;        // Hq
    int32_t dec_n_kv_heads = 0;     // Hk
    int32_t dec_head_dim = 0;       // Dt
    std::string dec_hidden_act;     // recorded only: the feed-forward is SiLU-gated
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_positions = 0;  // Mp
    bool dec_tie_word_embeddings = true;  // recorded only
    int32_t dec_vocab_size = 0;     // V
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t bos_id = -1;            // the tokenizer's, after the keys
    int32_t eos_id = -1;
    int32_t pad_id = 0;             // recorded only

    audio_lm::FrontendKeys frontend;
    std::vector<std::string> ctc_chars;  // recorded only

    int64_t conv_channels() const { return int64_t{enc_conv_expansion} * enc_hidden; }
    // q, the queries of one projector window: B / Dr, 3 without a rate, none
    // without a window or with a rate above it.
    std::optional<int32_t> queries_per_window() const;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key, counts that disagree, or a value the graphs cannot take.
transcribe_status read_granite_nar_hparams(const gguf_context * ctx, GraniteNarHParams & hp);

// The longest audio whose embeddings fit the decoder after 256 positions; 0
// when nothing is stated.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp);

causal_lm::DecoderShape decoder_shape(const GraniteNarHParams & hp);

}  // namespace transcribe::granite_nar
