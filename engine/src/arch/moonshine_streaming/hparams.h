// Moonshine streaming hyper-parameters: every stt.moonshine_streaming.* and
// stt.frontend.* key of a model file, checked once all are read, and the
// frame geometry derived from them.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // kept; keys and values have as many heads as queries
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;                 // samples per raw frame
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer

    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;  // one SwiGLU half
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;  // also the encoder-frame limit
    bool tie_word_embeddings = false;

    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;

    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;  // 0: no padding
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;

    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;

    // Samples of one encoder frame (the stem halves the raw frames twice).
    int32_t frame_samples() const { return 4 * frame_len; }
    // Frames before and after a frame that the encoder's windows reach.
    int32_t left_context() const;
    int32_t lookahead() const;
    // A head width rounded up to the padding multiple.
    int32_t padded(int32_t head_dim) const;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF with the reason logged on the first bad key or
// rule.
transcribe_status read_moonshine_streaming_hparams(const gguf_context * ctx, MoonshineStreamingHParams & hp);

}  // namespace transcribe::moonshine_streaming
