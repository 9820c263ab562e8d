// Long-form transcription: log-mel features once, then 30 s windows, each
// encoded, prompted, decoded token by token under the timestamp rules, judged
// and decoded again at higher temperatures when it fails, cut into timed
// segments; the last closed timestamp pair decides where the next starts.
#pragma once

#include "arch/whisper/whisper.h"
#include "base/backend.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstddef>

namespace transcribe::whisper {

transcribe_status whisper_run(transcribe_session * session, const float * samples, int n,
                              const transcribe_run_params * params);

// Encodes one window of frames x bins features (frame-major) into the
// session's encoder output; n_audio receives its frame count.
transcribe_status run_whisper_encoder_on_window(WhisperSession & session, const WhisperModel & model,
                                                const float * features, int bins, int frames, bool dump,
                                                int & n_audio);

// The session's compute context, reset, when it holds at least `bytes`;
// otherwise a new one of exactly that size. False when none can be made.
bool ensure_compute_ctx(WhisperSession & session, size_t bytes);

// Whether single-token passes reuse one step graph per attempt (GPU kinds)
// instead of building a one-token graph for every step (unknown, CPU and
// accelerator kinds).
bool uses_step_graph(BackendKind kind);

// Tests only: take one path whatever the back end (automatic: the kind decides).
enum class StepPath { automatic, rebuilt, reusable };
void force_step_path(StepPath path);

}  // namespace transcribe::whisper
