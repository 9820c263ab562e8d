// The pieces of a run that the families sharing these graphs do alike:
// cache and attention precision from the session mode, allocating and
// computing a graph on the session's scheduler with one error line, and
// reading the chosen token back.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/cohere/graphs.h"
#include "blocks/cohere/hparams.h"
#include "blocks/cohere/weights.h"
#include "blocks/mel_frontend.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace transcribe::cohere {

struct Precision {
    ggml_type encoder;  // the blocks' key/value cast (conformer.h)
    ggml_type cache;
};
Precision precision_of(int32_t mode);

// What a new session takes from the caller and the back end: n_ctx when the
// caller's struct holds it; flash attention in the decoder, and in the
// encoder except on Metal; then the environment's overrides.
void configure_session(transcribe_session & s, BackendKind primary, const transcribe_session_params * params,
                       bool & flash_encoder, bool & flash_decoder);

// Log-mel features of the utterance (trimmed to whole hops when asked) and their frame count; the front end's status,
// or TRANSCRIBE_ERR_AUDIO_TOO_LONG when they need more encoder frames than the position table holds. `family` leads the
// messages.
transcribe_status utterance_features(SessionCore & s, const MelFrontend & mel, const CohereHParams & hp,
                                     int64_t max_audio_ms, const float * samples, int n, bool trim, const char * family,
                                     std::vector<float> & out, int & frames);

// One encoder pass of a family: its weights, graph style and the two texts
// that differ between the families (the rest are "<family> run: ...").
struct EncoderPass {
    const CohereWeights & weights;
    const CohereHParams & hp;
    const BackendPlan & plan;
    const char * backend_name;
    const GraphStyle & style;
    bool flash;
    const char * context_failed;  // out of memory for the graph context
    const char * compute_failed;  // with a %d for ggml's status
    const char * alloc_failed = nullptr;  // none: "<family> run: encoder graph allocation failed — out of memory."
};

// Where the pass keeps its host copies: the features in, the relative
// position table and its frequencies, and the output [width, t_enc].
struct EncoderHost {
    const std::vector<float> & mel;
    std::vector<float> & inv_freq;
    std::vector<float> & pos_emb;
    std::vector<float> & out;
};

// The encoder over `frames` feature frames, computed on the session's
// scheduler (made on first use): out is the output tensor in the session's
// graph context, t_enc its frame count, and `dump` sees the graph once computed.
transcribe_status encode_utterance(transcribe_session & s, const EncoderPass & pass, int frames, EncoderHost host,
                                   ggml_tensor *& out, int & t_enc,
                                   const std::function<void(const CohereEncoderGraph &)> & dump);

// The decoder's side of a run: its weights, the session's cache filled for
// t_enc encoder frames, and the out-of-memory texts that differ between the
// families (the rest are "<family> run: ...").
struct DecoderPass {
    const CohereWeights & weights;
    const CohereHParams & hp;
    CohereKvCache & cache;
    int t_enc;
    bool flash;
    const GraphStyle & style;
    const char * cross_context_failed, * cross_alloc_failed;
    const char * prompt_context_failed, * prompt_alloc_failed;
};

// Every layer's cross-attention keys and values from the encoder output [width, t_enc].
transcribe_status fill_cross_cache(transcribe_session & s, const DecoderPass & pass,
                                   const std::vector<float> & encoder_out);
// The prompt through the decoder at positions 0..; first is the token chosen
// after it (from the argmax, or from the logits when dumps are on), and
// `dump` sees the graph once computed. Clears the session's result.
transcribe_status run_prompt(transcribe_session & s, const DecoderPass & pass, const std::vector<int32_t> & prompt,
                             const std::function<void(const CohereDecoderGraph &)> & dump, int32_t & first);

// Twelve tokens a second of audio (t_enc frames), at least min_budget, at most room.
int generation_budget(double ms_per_encoder_frame, int t_enc, int min_budget, int room);

// Keeps a chosen token unless it is the end token (ended set); false when
// decoding must stop: the end token, or a repeat (both stop flags set).
bool accept_token(transcribe_session & s, std::vector<int32_t> & tokens, int32_t token, int32_t eos, bool & ended,
                  const char * label);

// TRANSCRIBE_ERR_OUT_OF_MEMORY with the message when the scheduler cannot hold the graph.
transcribe_status allocate_graph(SessionCore & s, ggml_cgraph * graph, const char * family, int site,
                                 const char * message);
// TRANSCRIBE_ERR_BACKEND with the message (a %d for ggml's status) when the computation fails.
transcribe_status compute_graph(SessionCore & s, ggml_cgraph * graph, const char * message);

template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

int32_t read_token(const ggml_tensor * t);
// The lowest id among the largest values of the last row.
int32_t argmax_last_row(const ggml_tensor * logits);

// The session's one text segment: the text without one leading space, and the raw text as given.
void set_text_result(transcribe_session & s, std::string raw, std::string text);

// The relative sinusoidal position table of t frames and width d, row k
// holding position t - 1 - k.
void relative_positions(int t, int d, std::vector<float> & inv_freq, std::vector<float> & out);

}  // namespace transcribe::cohere
