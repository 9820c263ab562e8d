// Qwen3-ASR hyper-parameters: the stt.qwen3_asr.* and stt.frontend.* keys of
// a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::qwen3_asr {

struct QwenAsrHParams : audio_lm::DecoderHParams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;  // channels of the three convolutions
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;  // recorded only
    int32_t enc_n_window = 0;              // half the mel frames of one encoder chunk
    int32_t enc_n_window_infer = 0;        // recorded only
    int32_t enc_conv_chunksize = 0;        // recorded only
    std::string enc_activation;

    // Decoder.
    std::string dec_hidden_act;
    int32_t dec_rope_mrope_section_t = 0;
    int32_t dec_rope_mrope_section_h = 0;
    int32_t dec_rope_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    bool dec_tie_word_embeddings = true;

    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;

    audio_lm::FrontendKeys frontend;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs do not support.
transcribe_status read_qwen3_asr_hparams(const gguf_context * ctx, QwenAsrHParams & hp);

using audio_lm::decoder_shape;
causal_lm::BlockParams decoder_params(const QwenAsrHParams & hp);

}  // namespace transcribe::qwen3_asr
