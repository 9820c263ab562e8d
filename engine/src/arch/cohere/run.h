// Cohere sessions and the transcription of one utterance: log-mel features,
// the encoder, the cross-attention cache, the fixed ten-token prompt, greedy
// decoding to the end token under a length budget and the repetition guard,
// and one segment of text.
#pragma once

#include "arch/cohere/cache.h"
#include "arch/cohere/cohere.h"
#include "base/backend.h"
#include "base/internal.h"
#include "base/session.h"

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

// 1 for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

// The relative sinusoidal position table of t frames and width d, row k
// holding position t - 1 - k.
void relative_positions(int t, int d, std::vector<float> & inv_freq, std::vector<float> & out);

}  // namespace transcribe::cohere
