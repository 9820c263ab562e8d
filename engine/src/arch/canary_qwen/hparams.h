// Canary-Qwen hyper-parameters: the stt.canary_qwen.* and stt.frontend.*
// keys of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "blocks/audio_lm/decoder.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>

namespace transcribe::canary_qwen {

struct CanaryQwenHParams {
    // FastConformer encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;  // recorded only
    int32_t output_dim = 0;           // the projection's width; 0 in the file means the decoder's
    int32_t audio_locator_id = -1;    // the placeholder token of every audio position

    // Decoder.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_max_position_embeddings = 0;  // the decoder's context limit
    int32_t dec_vocab_size = 0;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    bool dec_tie_word_embeddings = true;  // recorded only: the head is always the embedding

    // Copied from the tokenizer after the keys.
    int32_t vocab_size = 0;
    int32_t bos_id = -1;  // recorded only
    int32_t eos_id = -1;  // ends every decode

    audio_lm::FrontendKeys frontend;  // the window is always the symmetric Hann
};

// 1 for a NULL context; 4 with the reason logged for a missing or mistyped
// key or a value the graphs cannot run.
transcribe_status read_canary_qwen_hparams(const gguf_context * ctx, CanaryQwenHParams & hp);

causal_lm::DecoderShape decoder_shape(const CanaryQwenHParams & hp);
causal_lm::BlockParams decoder_params(const CanaryQwenHParams & hp);

}  // namespace transcribe::canary_qwen
