// Canary sessions and the transcription or translation of one utterance:
// log-mel features, the encoder, the cross-attention cache, the prompt, then
// greedy decoding to the end token under a length budget and the repetition
// guard, and one segment of text.
#pragma once

#include "arch/canary/canary.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/cohere/cache.h"
#include "blocks/cohere/graphs.h"

#include <vector>

namespace transcribe::canary {

using CanaryKvCache = cohere::CohereKvCache;

// Where Canary's graphs differ from Cohere's: its names, direct depthwise
// convolution by default, and the decoder's debug outputs of three layers.
inline constexpr cohere::GraphStyle kGraphStyle{
    .family = "canary",
    .direct_dw = true,
    .numbered_mid_block = true,
    .native_name = "enc.native",
    .native_label = "encoder.native_out",
    .out_name = "enc.final",
    .out_label = "encoder.final",
    .sublayer_outputs = true,
};

struct CanarySession : transcribe_session {
    ~CanarySession() override;
    void on_scratch_released() override { encoder_out = nullptr; }

    ggml_tensor * encoder_out = nullptr;  // lives in the current compute context
    CanaryKvCache kv;
    std::vector<float> mel;           // the last utterance's features, mel-major
    std::vector<float> pos_emb;       // relative positions T' - 1 .. -(T' - 1)
    std::vector<float> inv_freq;
    std::vector<float> enc_out_host;  // [D, T']
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
// Serial batches (one run per utterance) or, where the batch is decoded
// together, one prompt for all streams ("canary2" without its transcript prefix).
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

// The text of the generated tokens (specials dropped unless kept) as the
// session's one segment; the raw text decodes lead + tokens. Nothing for no tokens.
void publish(transcribe_session & s, const Tokenizer & tok, const std::vector<int32_t> & lead,
             const std::vector<int32_t> & tokens, const transcribe_run_params * params);

}  // namespace transcribe::canary
