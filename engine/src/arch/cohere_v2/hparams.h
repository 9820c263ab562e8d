// Cohere v2's hyper-parameters: the Conformer encoder, the decoder, the
// prompt vocabulary, the long-audio chunker, the two word-timestamp heads and
// the log-mel front end, read and checked in one pass.
#pragma once

#include "base/internal.h"
#include "base/metadata.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::cohere_v2 {

struct HParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_d_ff = 0;
    bool enc_mlp_bias = true;
    float enc_ffn_residual_scale = 0.0f, enc_rms_norm_eps = 0.0f;
    bool enc_attention_output_bias = true;
    float enc_rope_theta = 0.0f;
    int32_t enc_max_position_embeddings = 0, enc_conv_kernel = 0;
    bool enc_conv_bias = true;
    float enc_conv_bn_eps = 0.0f;
    int32_t subsampling_factor = 0, subsampling_channels = 0, subsampling_kernel = 0, subsampling_stride = 0;
    int32_t n_subsampling_stages = 0;  // log2 of the factor
    int32_t num_mel_bins = 0;

    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0, dec_d_ff = 0;
    float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0, vocab_size = 0;

    int32_t decoder_start_token_id = 0, max_length = 0;
    int32_t eos_token_id = 0, bos_token_id = 0, pad_token_id = 0, unk_token_id = 0;
    std::vector<int32_t> prefix_token_ids;
    std::vector<std::string> languages;
    std::vector<int32_t> language_token_ids;
    int32_t auto_language_token_id = 0;
    std::vector<std::string> transcript_styles;
    std::vector<int32_t> transcript_style_token_ids;
    std::string default_transcript_style;
    std::vector<std::string> no_space_languages;

    float chunk_max_audio_clip_s = 0.0f, chunk_overlap_s = 0.0f;
    int32_t chunk_energy_window_samples = 0;

    int32_t ts_ctc_layer = 0, ts_ctc_n_classes = 0;
    int32_t ctc_blank_id = 0;
    int32_t ts_boundary_layer = 0, ts_boundary_hidden_size = 0, ts_boundary_kernel_size = 0;
    std::vector<int32_t> ts_boundary_dilations;
    int32_t ts_boundary_mel_proj_kernel = 0;
    float ts_boundary_group_norm_eps = 0.0f;
    int32_t ts_subsampling_factor = 0, ts_window_frames = 0;
    double ts_penalty = 0.0;  // the shortest decimal of the stored f32
    int32_t ts_min_duration_frames = 0;

    FrontendParams frontend;  // sample rate, FFT, window and hop sizes, pre-emphasis, band, dither
    std::string pad_mode;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF for the first missing or refused key (logged);
// TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);

// The double nearest to the shortest decimal spelling of the float (0.1f
// gives 0.1); NaN comes back widened.
double decimal_float_from_f32(float x);

}  // namespace transcribe::cohere_v2
