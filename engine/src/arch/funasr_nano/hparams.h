// FunASR-Nano hyper-parameters: the stt.funasr_nano.* and stt.frontend.* keys
// of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::funasr_nano {

// The prompt allowance and the generation reserve every budget keeps free.
inline constexpr int32_t k_prompt_allowance = 48;
inline constexpr int32_t k_generation_reserve = 256;
inline constexpr int32_t k_reserved = k_prompt_allowance + k_generation_reserve;
// Stacked frames one audio token stands for at the low frame rate.
inline constexpr int32_t k_frames_per_token = 8;

struct FunAsrNanoHParams : audio_lm::DecoderHParams {
    // Encoder.
    int32_t enc_n_blocks = 0;  // the projection block included
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;  // num_mels x lfr_m
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;  // recorded only: the memory is always centred
    std::string enc_attention_type;
    bool enc_normalize_before = true;  // recorded only: blocks are pre-norm

    // Adaptor.
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;  // recorded only
    bool ad_use_low_frame_rate = true;

    // Decoder.
    bool dec_tie_word_embeddings = true;
    std::string dec_activation;

    // Front end.
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;  // recorded only: the FFT size follows from the frame length
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    std::string fe_fbank_style;
    float fe_dither = 0.0f;     // recorded only: no dither is added
    bool fe_upscale_samples = true;
    bool fe_snip_edges = true;  // recorded only: frames always lie inside the signal
    int32_t fe_lfr_m = 0;
    int32_t fe_lfr_n = 0;
    bool fe_apply_cmvn = false;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs do not support.
transcribe_status read_funasr_nano_hparams(const gguf_context * ctx, FunAsrNanoHParams & hp);

// The audio whose tokens fill the context but for the reserve (0: no figure).
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp);

using audio_lm::decoder_shape;
causal_lm::BlockParams decoder_params(const FunAsrNanoHParams & hp);

}  // namespace transcribe::funasr_nano
