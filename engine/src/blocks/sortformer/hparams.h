// Sortformer diariser hyper-parameters: every stt.sortformer.* and
// stt.frontend.* key of a model file, read in file order and checked so that
// no later division, loop or graph builder meets a size it cannot use.
#pragma once

#include "base/internal.h"
#include "base/metadata.h"
#include "blocks/mel_frontend.h"
#include "transcribe.h"

#include <cstdint>
#include <string>

namespace transcribe::sortformer {

struct SortformerHParams {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;
    int32_t enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    FrontendParams frontend;
    int32_t chunk_len = 0;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_update_period = 0;

    // Milliseconds per output frame.
    double frame_ms() const { return static_cast<double>(frame_hop) * 1000.0 / frontend.sample_rate; }
    // Mel bins after the subsampling's three stride-2 convolutions.
    int64_t subsampled_mels() const;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with a "sortformer: " reason logged for a
// missing key, a key of another type or sizes the encoder and head cannot run with.
transcribe_status read_sortformer_hparams(const gguf_context * ctx, SortformerHParams & hp);

// The log-mel settings of the family: symmetric Hann window and constant
// padding whatever the file names, ceil(samples / hop) frames.
MelConfig mel_config(const SortformerHParams & hp);

}  // namespace transcribe::sortformer
