// MOSS hyper-parameters: the stt.moss.* and stt.frontend.* keys of a model
// file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/audio_lm/model.h"
#include "blocks/causal_lm.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moss {

struct MossHParams : audio_lm::DecoderHParams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;  // encoder frames of one chunk at most
    std::string enc_activation;
    // Adaptor.
    int32_t adaptor_input_dim = 0;
    int32_t merge_size = 0;  // encoder frames per audio token

    // Decoder.
    std::string dec_hidden_act;
    bool dec_tie_word_embeddings = true;

    // Prompt.
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prefix;
    std::vector<int32_t> suffix;
    std::vector<int32_t> digits;  // the ids of "0" .. "9"
    // Emptied, all three, unless both arrays are in the file.
    std::string instruction;
    std::vector<int32_t> instruction_head;
    std::vector<int32_t> instruction_tail;

    audio_lm::FrontendKeys frontend;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing or
// mistyped key or a value the graphs do not support.
transcribe_status read_moss_hparams(const gguf_context * ctx, MossHParams & hp);

using audio_lm::decoder_shape;
causal_lm::BlockParams decoder_params(const MossHParams & hp);

}  // namespace transcribe::moss
