// Cohere hyper-parameters: every stt.cohere.* and stt.frontend.* key of a
// model file, checked once all are read, and the sizes derived from them.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::cohere {

struct CohereHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = true;  // kept; every bias is required

    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner = 0;
    int32_t dec_max_seq_len = 0;
    std::string activation;
    int32_t decoder_start_token_id = 0;  // kept; decoding starts from the prompt
    bool log_softmax = true;
    bool tied_weights = true;  // kept; the head is always the token table

    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // kept; the features apply no dither
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;

    // From the tokenizer.
    int32_t n_vocab = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF with the reason logged at the first bad key or
// rule.
transcribe_status read_cohere_hparams(const gguf_context * ctx, CohereHParams & hp);

// The longest audio the position table covers; 0 when it is not known. A
// front end that keeps its centred padding frame (`padding_frame`) gives a
// clip of whole encoder frames one frame more, so its limit is one sample
// shorter.
int64_t cohere_max_audio_ms(const CohereHParams & hp, bool padding_frame);

// Encoder frames after subsampling n_mel_frames by the factor.
int cohere_predict_t_enc(int n_mel_frames, int subsampling_factor);

}  // namespace transcribe::cohere
