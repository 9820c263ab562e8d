// Moonshine streaming on whole utterances, and the stages it shares with
// incremental decoding: windowed encoding, the adapter at absolute
// positions, the decoder cache sized for the frames, and greedy decoding
// from a filled cache. Every stage checks the abort hook first (13), opens a
// fresh compute context and readies the session's scheduler.
#pragma once

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine_streaming {

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

// The cache's element type: F16 for half-precision sessions, else F32.
int32_t cache_type(const MoonshineStreamingSession & s);
// The model of the session when it has back ends, else NULL.
const MoonshineStreamingModel * usable_model(const transcribe_session & session);

// A copy padded with zeros to a multiple of frame_len (a plain copy for frame_len <= 0).
std::vector<float> right_pad_pcm(const float * pcm, int64_t n, int32_t frame_len);
// The frames of one encoder window: TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW
// when it is a number from 1 to 1048576, else 1024.
int32_t encoder_window_frames();

// Encodes n padded samples into enc_d x T floats, in windows with halos when long.
transcribe_status encode_pcm_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                     const float * pcm, int n, bool dump, std::vector<float> & out, int32_t & t);
// One encoder pass over n samples (a positive multiple of frame_len).
transcribe_status encode_window_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                        const float * pcm, int n, bool dump, std::vector<float> & out, int32_t & t);
// T encoder frames plus the position rows first_position.. (17 past the table): dec_d x T floats.
transcribe_status apply_adapter_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                       const float * frames, int t, int first_position, bool dump,
                                       std::vector<float> & out);
// The one-stream cache with a cross part of T frames, reused when it has that size.
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t);
// A fresh compute context of `bytes` and the scheduler ready; TRANSCRIBE_ERR_OUT_OF_MEMORY (oom logged) or
// TRANSCRIBE_ERR_BACKEND.
transcribe_status ensure_compute_ctx(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, size_t bytes,
                                     const char * oom);
// The graph computed with the session's threads.
bool compute(MoonshineStreamingSession & s, ggml_cgraph * graph);
// The decoded ids as the session's one plain-text segment, one token entry each (nothing for no ids).
void set_result(MoonshineStreamingSession & s, const Tokenizer & tokenizer, const std::vector<int32_t> & ids);
// Greedy decoding from the start token over the cache's T cross frames into the
// session's result; quiet logs the truncation warnings at debug level.
transcribe_status decode_from_kv_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t,
                                       bool dump, bool quiet);

}  // namespace transcribe::moonshine_streaming
