// What a Whisper run decides before its first window (task, language,
// prompts, temperatures), and the steps the single and the batched run share:
// features of one window, language detection, the per-row choice of a token,
// the judgement of an attempt and the texts of a result.
#pragma once

#include "arch/whisper/run_options.h"
#include "arch/whisper/sampling.h"
#include "arch/whisper/whisper.h"
#include "base/internal.h"
#include "transcribe.h"

#include <ggml-backend.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace transcribe::whisper {

// Tokens chosen after a window's prompt, at most.
constexpr int kMaxPasses = 256;

struct Run {
    const WhisperModel & m;
    WhisperSession & s;
    const transcribe_run_params * params;
    transcribe_whisper_run_ext ext{};
    const WhisperHParams & hp = m.hparams;
    int32_t vocab = hp.vocab_size;
    int32_t n_ctx = hp.max_target_positions;
    int32_t eot = end_of_text(m);
    int32_t ts_begin = hp.no_timestamps_token_id + 1;
    int32_t prev = start_of_previous(m);
    bool capable = m.caps.lang_detect;
    bool want_ts = false;
    int32_t language_id = -1;
    int32_t task_id = -1;
    int32_t max_ctx = 0;
    int32_t max_initial = -1;
    std::vector<float> schedule;
    std::vector<int32_t> prefix, first_prompt, later_prompt;
    std::mt19937 rng;
    std::vector<int32_t> all_tokens, text_tokens;
    std::vector<std::vector<int32_t>> carried;
    bool condition = false;
    int64_t decode_start = -1;
    bool step_graph = false;
    int64_t end_ms = 0;  // the clip's length
};

template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(T));
}

// Whether a chosen token belongs to the text (not a timestamp or a special token).
inline bool text_token(const Run & r, int32_t token) {
    return token <= kLastTextToken && !(token >= r.ts_begin && token < r.vocab);
}

// The window geometry: the file's, else 3000 frames of 480000 samples.
int window_frames_of(const WhisperHParams & hp);
int window_samples_of(const WhisperHParams & hp);

// Of the `frames` an utterance's features hold (a short one padded to a
// window), those its own n samples cover: the windows stop there, so that no
// text comes from the padding.
int clip_frames(const WhisperHParams & hp, int64_t n, int frames);
// Features of the utterance (padded to one window when it is shorter) into
// out, frame-major; the frame count out. n_workers as MelFrontend::compute.
transcribe_status utterance_features(const WhisperModel & m, const float * samples, int n, int n_workers,
                                     std::vector<float> & out, int & frames);

// The task and language tokens, and whether timestamps are decoded.
transcribe_status task_and_language(Run & r);
// The extension's options, the generator and the prompt material.
transcribe_status options_and_prompts(Run & r);
// The most likely language of the session's encoder output into
// r.language_id and the session's detected language.
transcribe_status detect_language(Run & r, int n_audio);
// The previous-context part, then the fixed tokens; first_window adds the
// prefix. context_length receives the length of the previous-context part.
std::vector<int32_t> window_prompt(const Run & r, bool first_window, size_t & context_length);

// Suppression, the timestamp rules and the choice at temperature t, on one
// row of logits (edited in place); the token's score is added to logprob_sum.
int32_t choose(Run & r, std::vector<float> & logits, std::mt19937 & rng, const std::vector<int32_t> & window, float t,
               bool first, double & logprob_sum, bool prompt);

// The probability of the no-speech token in a row of raw logits.
float no_speech_probability(const std::vector<float> & row, int32_t no_speech);

// The quality check of one attempt: skipped (silence) or accepted ends the
// temperature schedule.
struct Judgement {
    float ratio = 0.0f;
    float mean = 0.0f;
    bool skipped = false;
    bool accepted = false;
};
Judgement judge(const Run & r, const std::vector<int32_t> & tokens, bool ended, double logprob_sum, int32_t count,
                float no_speech);

// The full, raw and (without timestamps) single-segment texts of a result,
// its timestamp kind and has_result; the segments already in the session stay.
void store_texts(const Run & r, const std::vector<int32_t> & text_tokens, const std::vector<int32_t> & all_tokens);

bool ensure_sched(WhisperSession & s, const WhisperModel & m, transcribe_status & status);
// Reset, then allocation of the graph on the session's scheduler; TRANSCRIBE_ERR_OUT_OF_MEMORY when it fails.
transcribe_status allocate(WhisperSession & s, ggml_cgraph * graph, int site, const char * message);
bool compute(WhisperSession & s, ggml_cgraph * graph, ggml_status & status);
// The cache element type of the session's precision and the decoder weights.
ggml_type cache_type(const WhisperSession & s, const WhisperModel & m);

}  // namespace transcribe::whisper
