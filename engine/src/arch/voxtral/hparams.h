// Voxtral hyper-parameters: the stt.voxtral.* and stt.frontend.* keys of a
// model file, checked once all are read, and the chunk geometry they give.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::voxtral {

struct VoxtralHParams : audio_lm::DecoderHParams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;  // the encoder's fixed input length, half a chunk's mel frames
    std::string enc_activation;

    // Projector.
    int32_t proj_downsample_factor = 0;  // encoder frames per audio token
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;

    // Decoder.
    std::string dec_hidden_act;
    bool dec_tie_word_embeddings = false;     // recorded only: the head is always its own tensor

    int32_t audio_token_id = 0;

    audio_lm::FrontendKeys frontend;

};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs do not support.
transcribe_status read_voxtral_hparams(const gguf_context * ctx, VoxtralHParams & hp);

// Samples of one encoder chunk: n_samples, else chunk_length (30 s when
// unset) seconds.
int64_t chunk_samples(const VoxtralHParams & hp);
// Mel frames of one chunk: nb_max_frames, else the chunk's samples per hop.
int64_t chunk_frames(const VoxtralHParams & hp);
// Audio tokens one chunk gives.
int32_t tokens_per_chunk(const VoxtralHParams & hp);

// The longest audio that leaves the 16-token prompt allowance and the
// 448-token generation reserve in the decoder's positions; 0 when the file
// declares no chunk frames or the geometry is degenerate.
int64_t voxtral_max_audio_ms(const VoxtralHParams & hp);

using audio_lm::decoder_shape;
causal_lm::BlockParams decoder_params(const VoxtralHParams & hp);

}  // namespace transcribe::voxtral
