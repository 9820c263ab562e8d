// Moonshine hyper-parameters: every stt.moonshine.* and stt.frontend.* key of
// a model file, checked once all are read, and the head sizes derived from them.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moonshine {

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // kept; every attention has as many key/value heads as query heads
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;

    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;

    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;

    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;  // 0 or less: no padding

    std::vector<int32_t> conv_stem_channels;
    std::vector<int32_t> conv_stem_kernel_sizes;
    std::vector<int32_t> conv_stem_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;

    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;

    int32_t enc_head_dim() const { return enc_d_model / enc_n_heads; }
    int32_t dec_head_dim() const { return dec_d_model / dec_n_heads; }
    // The head size rounded up to the padding multiple.
    int32_t padded(int32_t head_dim) const;
    // Rotated dimensions of a head: head_dim x factor, rounded down to even.
    int32_t n_rot(int32_t head_dim) const;
};

// A required array of u32 or i32 words (converters write either; the words are the same): TRANSCRIBE_ERR_GGUF with the
// reason logged under `family`.
transcribe_status read_required_u32_array_kv(const gguf_context * ctx, const char * key, const char * family,
                                             std::vector<int32_t> & out);

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF with the reason logged on the first bad key or
// rule.
transcribe_status read_moonshine_hparams(const gguf_context * ctx, MoonshineHParams & hp);

}  // namespace transcribe::moonshine
