// Canary hyper-parameters: the stt.canary.* keys (the network's geometry in
// the shape the shared Conformer encoder-decoder graphs read), the prompt
// format, the special-token ids, the per-language sub-vocabularies and the
// language table, and the stt.frontend.* keys; checked once all are read.
#pragma once

#include "base/internal.h"
#include "blocks/cohere/hparams.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::canary {

// Special-token ids; -1 is absent.
struct SpecialIds {
    int32_t startoftranscript = -1, endoftext = -1, pad = -1;
    int32_t startofcontext = -1, nospeech = -1, pnc = -1, nopnc = -1, itn = -1, noitn = -1;
    int32_t timestamp = -1, notimestamp = -1, diarize = -1, nodiarize = -1, spkchange = -1, audioseparator = -1;
    int32_t transcribe = -1, translate = -1;
};

struct CanaryHParams {
    // The geometry the shared graphs read: decoder d_model is dec_hidden,
    // d_ff dec_inner, max_position dec_max_seq_len; log-softmax always.
    cohere::CohereHParams net;
    int32_t vocab_size = 0;
    bool pre_ln = true;                        // kept; the decoder is always pre-norm
    bool learn_positional_encodings = false;   // kept; positions always come from the table
    bool encoder_decoder_proj = false;

    std::string prompt_format;  // "canary" or "canary2"
    bool single_sp = false;
    std::vector<std::string> lang_codes;  // sub-vocabularies, parallel to the two below
    std::vector<int32_t> lang_offsets, lang_sizes;

    SpecialIds special;
    std::vector<std::string> language_codes;  // languages that have a token, parallel to the ids
    std::vector<int32_t> language_token_ids;
    std::vector<std::string> translation_pairs;  // "src>dst"; empty: every pair
    int32_t eos_id = -1;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF with the reason logged at the first bad key or
// rule.
transcribe_status read_canary_hparams(const gguf_context * ctx, CanaryHParams & hp);

// The longest audio the position table covers; 0 when it is not known.
int64_t canary_max_audio_ms(const CanaryHParams & hp);
int canary_predict_t_enc(int n_mel_frames, int subsampling_factor);

}  // namespace transcribe::canary
