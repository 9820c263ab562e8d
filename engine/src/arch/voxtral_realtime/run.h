// The offline run of Voxtral Realtime: the clip padded with silence, the
// whole-clip encoder, the time conditioning for delay 30, a prompt of the
// begin token and pad tokens, then decoding in lock-step with the audio,
// one position per audio token, greedily or (by default) speculatively:
// tokens copied from the history after the last occurrence of the current
// one are checked several positions at a time by the verify graph, which
// commits exactly what greedy decoding would.
#pragma once

#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::voxtral_realtime {

inline constexpr int32_t k_max_depth = 8;

// The clip after `left` tokens of silence (spt samples each), then up to a
// whole token and delay + 11 tokens more.
std::vector<float> padded_clip(const float * samples, int n, int64_t spt, int32_t left, int32_t delay);

// Mel-major features of `frames` frames into frame-major order at `out`.
void to_frame_major(const float * features, size_t mels, size_t frames, float * out);

// The encoder graph over frame-major mel frames, allocated and computed on the session's scheduler: TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND with "voxtral_realtime <stage>: encoder graph allocation
// failed ..." or "... encoder compute failed" logged.
transcribe_status compute_encoder(Session & session, const EncoderGraph & g, const HParams & hp,
                                  const std::vector<float> & mel, int site, const char * stage);

// The tokens without control tokens, decoded, without surrounding white space.
std::string detok_generated(const Model & model, const std::vector<int32_t> & tokens);

// The proposal depth of the run parameters' family option: 0 stays 0 (no
// speculation), up to 1 gives 1, above 8 gives 8; parameters without the
// field give 1.
int32_t speculative_depth(const transcribe_run_params * params);

// The decoder cache a run of n_audio positions needs at least: 2048 doubled
// until it holds more rows than the verify rounds write (n_audio + depth - 1
// for a depth of 2 or more, else n_audio).
int32_t cache_positions(int32_t n_audio, int32_t depth);

// The whole clip into its transcript (control tokens dropped, trimmed) and
// the session's features, audio embeddings, durations, raw text and cache.
transcribe_status forward_buffer(Session & session, const Model & model, const float * samples, int n, int32_t delay,
                                 bool dump, int32_t depth, std::string & text);

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);

// The speculative proposal for the last token of `history`: the K tokens that
// followed its previous occurrence (`last_seen` maps a token to its last
// position before the end), padded with the fallback id.
std::vector<int32_t> propose(const std::vector<int32_t> & history, const std::vector<int32_t> & last_seen,
                             int32_t depth);

}  // namespace transcribe::voxtral_realtime
