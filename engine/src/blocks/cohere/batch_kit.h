// The batched run of the families on these graphs: features of every
// utterance in parallel, the encoders one after another, one cross cache
// padded to the longest utterance and all decoders stepping together through
// one batched step graph. The families decide when it applies, their prompt
// and how a stream's tokens become its result.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/cohere/cache.h"
#include "blocks/cohere/graphs.h"
#include "blocks/cohere/weights.h"
#include "blocks/mel_frontend.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::cohere {

// Whether a batch of n is decoded together: more than one utterance, a
// back end that reuses step graphs, flash attention in the decoder, no dumps.
bool batch_decodes_together(BackendKind primary, int n, bool flash_decoder);

// The messages that differ between the families; the others are "<name> run_batch: ...".
struct BatchTexts {
    const char * encode_context_failed, * encode_alloc_failed;
    const char * cache_failed;  // with n_ctx, T_enc, width, layers and batch (%d each), which it may ignore
    const char * cross_context_failed, * cross_alloc_failed;
};

struct BatchFamily {
    const char * name;  // "cohere"
    const CohereWeights & weights;
    const CohereHParams & hp;
    const BackendPlan & plan;
    const char * backend_name;
    const MelFrontend & mel;
    int64_t max_audio_ms;
    const DecodeLimits & limits;
    const GraphStyle & style;
    bool trim_padding_frame;  // drop the front end's padding frame (MelFrontend::drop_nemo_padding_frame)
    int n_ctx;                // the decoder positions a stream may use
    int32_t eos;
    bool flash_encoder, flash_decoder;
    BatchTexts texts;
    // Fills the session's cleared result from a stream's generated tokens.
    std::function<void(const std::vector<int32_t> &)> publish;
};

// The sizes of a batch: new tokens per stream, cache positions and the
// first mask width of the step graph.
struct BatchSizes {
    int budget, kv_cap, initial_width;
};
BatchSizes batch_sizes(const DecodeLimits & limits, int t_enc_max, int n_prompt, int n_ctx);

// Appends one result set per utterance to the session's list: the text and status of each decoded stream, only the
// status (TRANSCRIBE_ERR_AUDIO_TOO_LONG too long, else TRANSCRIBE_ERR_INVALID_ARGUMENT) of the others. A failure of the
// shared steps ends it without result sets.
transcribe_status run_batch_together(transcribe_session & s, CohereKvCache & cache, const BatchFamily & f,
                                     const std::vector<int32_t> & prompt, const float * const * pcm,
                                     const int * n_samples, int n);

}  // namespace transcribe::cohere
