// Cohere sessions and the transcription of one utterance: log-mel features,
// the encoder, the cross-attention cache, the fixed ten-token prompt, greedy
// decoding to the end token under a length budget and the repetition guard,
// and one segment of text.
#pragma once

#include "arch/cohere/cohere.h"
#include "base/backend.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/cohere/cache.h"
#include "blocks/cohere/run_kit.h"

#include <string>
#include <vector>

namespace transcribe::cohere {

struct CohereSession : transcribe_session {
    ~CohereSession() override;
    void on_scratch_released() override { enc_out = nullptr; }

    CohereKvCache kv_cache;
    std::vector<float> mel;           // the last utterance's features, mel-major
    std::vector<float> pos_emb;       // relative positions T' - 1 .. -(T' - 1)
    std::vector<float> inv_freq;      // D / 2 frequencies
    std::vector<float> enc_out_host;  // [H, T']
    ggml_tensor * enc_out = nullptr;  // lives in the current compute context
    bool enc_flash = true;
    bool dec_flash = true;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

// Serial batches (one run per utterance) or, where batch_decodes_together
// holds, all utterances decoded together.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

inline constexpr int kPromptLength = 10;
// The fixed prompt in the run's language ("en" without one); false with the
// first piece the vocabulary lacks.
bool prompt_ids(const Tokenizer & tokenizer, const transcribe_run_params * params, std::vector<int32_t> & out,
                std::string & missing);
// Decoder positions a run may use: the session's n_ctx below the model's, else the model's.
int context_limit(const CohereHParams & hp, int32_t session_n_ctx);
// The tokens' text as the session's one segment (nothing for no tokens).
void publish(transcribe_session & s, const Tokenizer & tokenizer, const std::vector<int32_t> & tokens);

}  // namespace transcribe::cohere
