// Voxtral Realtime hyper-parameters: the stt.voxtral_realtime.* and
// stt.frontend.* keys of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::voxtral_realtime {

struct HParams : audio_lm::DecoderHParams {
    // Causal audio encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;

    // Projector: R encoder frames side by side.
    int32_t proj_downsample = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;  // mel hops per audio token

    // Decoder.
    std::string dec_hidden_act;
    int32_t dec_sliding_window = 0;
    bool dec_tie_word_embeddings = true;

    // Time conditioning.
    int32_t default_delay = 0;
    float time_embed_theta = 0.0f;  // recorded only
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;

    int32_t streaming_pad_id = 32;
    audio_lm::FrontendKeys frontend;

};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs do not support.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);

using audio_lm::decoder_shape;
causal_lm::BlockParams decoder_params(const HParams & hp);

// Samples per audio token, and the audio tokens of n_mel mel frames (0 when
// the encoder cannot take them).
int64_t samples_per_token(const HParams & hp);
int32_t encoder_frames(int32_t n_mel);
int32_t audio_tokens(const HParams & hp, int32_t n_mel);

}  // namespace transcribe::voxtral_realtime
