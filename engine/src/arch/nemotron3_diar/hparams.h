// Nemotron-3 diariser hyper-parameters: every stt.nemotron3_diar.* and
// stt.frontend.* key of a model file, checked as it is read.
#pragma once

#include "base/internal.h"
#include "base/metadata.h"
#include "transcribe.h"

#include <cstdint>
#include <string>

namespace transcribe::nemotron3_diar {

struct Nemotron3DiarHParams {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;
    int32_t output_hop = 0;
    int32_t upsample_factor = 0;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t feat_in = 0;
    int32_t subsampling_factor = 0;
    std::string subsampling;
    float rope_base = 0.0f;
    float rotary_fraction = 0.0f;
    float layer_norm_eps = 0.0f;
    std::string activation;
    int32_t head_d_model = 0;
    int32_t spkcache_sil_frames_per_spk = 0;
    float pred_score_threshold = 0.0f;
    float scores_boost_latest = 0.0f;
    float sil_threshold = 0.0f;
    float strong_boost_rate = 0.0f;
    float weak_boost_rate = 0.0f;
    float min_pos_scores_rate = 0.0f;
    int32_t max_index = 0;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t chunk_len = 0;
    int32_t chunk_right_context = 0;
    int32_t spkcache_update_period = 0;
    FrontendParams frontend;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing key or a
// configuration the encoder does not support.
transcribe_status read_hparams(const gguf_context * ctx, Nemotron3DiarHParams & hp);

}  // namespace transcribe::nemotron3_diar
