// The pieces of a run that the families sharing these graphs do alike:
// cache and attention precision from the session mode, allocating and
// computing a graph on the session's scheduler with one error line, and
// reading the chosen token back.
#pragma once

#include "arch/cohere/hparams.h"
#include "base/backend.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/mel_frontend.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::cohere {

struct Precision {
    ggml_type encoder;  // the blocks' key/value cast (conformer.h)
    ggml_type cache;
};
Precision precision_of(int32_t mode);

int64_t now_us();

// What a new session takes from the caller and the back end: n_ctx when the
// caller's struct holds it; flash attention in the decoder, and in the
// encoder except on Metal; then the environment's overrides.
void configure_session(transcribe_session & s, BackendKind primary, const transcribe_session_params * params,
                       bool & flash_encoder, bool & flash_decoder);

// Log-mel features of the utterance (trimmed to whole hops when asked) and
// their frame count; the front end's status, or 17 when they need more
// encoder frames than the position table holds. `family` leads the messages.
transcribe_status utterance_features(SessionCore & s, const MelFrontend & mel, const CohereHParams & hp,
                                     int64_t max_audio_ms, const float * samples, int n, bool trim, const char * family,
                                     std::vector<float> & out, int & frames);

// Twelve tokens a second of audio (t_enc frames), at least min_budget, at most room.
int generation_budget(double ms_per_encoder_frame, int t_enc, int min_budget, int room);

// Keeps a chosen token unless it is the end token (ended set); false when
// decoding must stop: the end token, or a repeat (both stop flags set).
bool accept_token(transcribe_session & s, std::vector<int32_t> & tokens, int32_t token, int32_t eos, bool & ended,
                  const char * label);

// 7 with the message when the scheduler cannot hold the graph.
transcribe_status allocate_graph(SessionCore & s, ggml_cgraph * graph, const char * family, int site,
                                 const char * message);
// 8 with the message (a %d for ggml's status) when the computation fails.
transcribe_status compute_graph(SessionCore & s, ggml_cgraph * graph, const char * message);

template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

int32_t read_token(const ggml_tensor * t);
// The lowest id among the largest values of the last row.
int32_t argmax_last_row(const ggml_tensor * logits);

}  // namespace transcribe::cohere
