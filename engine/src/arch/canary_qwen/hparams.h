// Canary-Qwen hyper-parameters: the stt.canary_qwen.* and stt.frontend.*
// keys of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>

namespace transcribe::canary_qwen {

struct CanaryQwenHParams : audio_lm::DecoderHParams {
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
    bool dec_tie_word_embeddings = true;  // recorded only: the head is always the embedding

    audio_lm::FrontendKeys frontend;  // the window is always the symmetric Hann
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs cannot run.
transcribe_status read_canary_qwen_hparams(const gguf_context * ctx, CanaryQwenHParams & hp);

using audio_lm::decoder_shape;
causal_lm::BlockParams decoder_params(const CanaryQwenHParams & hp);

}  // namespace transcribe::canary_qwen
