// The host-side arithmetic of Whisper decoding on one row of logits: the
// timestamp-token rules, greedy and temperature choice, the log-probability
// of the quality check, the compression ratio of a window's tokens, the raw
// text with inline timestamps and the cutting of a window into timed
// segments. Pure functions apart from the caller's generator.
//
// Timestamp token ts_begin + k stands for k x 0.02 s; "finite" excludes
// infinities and NaN, which take no part in maxima and sums.
#pragma once

#include "base/internal.h"
#include "base/session.h"
#include "blocks/tokenizer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace transcribe::whisper {

// Ids of a multilingual vocabulary above this are special tokens and never text.
constexpr int32_t kLastTextToken = 50256;

// Edits the logits after the window's tokens so far (prompt excluded); does
// nothing unless timestamps are wanted. max_initial_index < 0: no limit.
void apply_whisper_timestamp_rules(std::vector<float> & logits, const std::vector<int32_t> & window_tokens,
                                   bool want_timestamps, int32_t no_timestamps_id, int32_t ts_begin, int32_t vocab,
                                   int32_t eot, int32_t max_initial_index);

// The first largest logit and its log-probability (-inf without a finite logit).
int32_t sample_argmax_and_logprob(const std::vector<float> & logits, float & logprob);

// A token drawn at the temperature; scratch holds the weights (a local one when NULL).
int32_t sample_from_logits(const std::vector<float> & logits, float temperature, std::mt19937 & rng,
                           std::vector<double> * scratch);

// The log-softmax at the token of the logits times the temperature (times 1 at T <= 0).
float logprob_of_token_hf(const std::vector<float> & logits, int32_t token, float temperature);

// Bytes of the tokens over their deflated size; 0 for no tokens.
float compute_compression_ratio_hf(const std::vector<int32_t> & tokens, int32_t vocab);

// Text with each timestamp written as "<|%.2f|>".
std::string whisper_decode_raw(const Tokenizer & tokenizer, const std::vector<int32_t> & tokens, int32_t ts_begin);

struct WhisperSegmentResult {
    std::vector<transcribe_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> segment_tokens;  // parallel to the segments
    int32_t seek_advance = 0;                          // mel frames
};

// The segments of a window's tokens, timestamps being ids in [ts_begin, ts_end).
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> & tokens, const Tokenizer & tokenizer,
                                              int64_t time_offset_ms, int32_t window_frames, bool want_timestamps,
                                              int32_t ts_begin, int32_t ts_end);

// The temperatures to try: the first, then steps of the increment (when
// above 0) up to 1.0001. False (out left empty) when either value is not
// finite or the schedule would pass 100 entries.
bool temperature_schedule(float temperature, float increment, std::vector<float> & out);

// floor(seconds / 0.02) for a finite, non-negative limit, else -1.
int32_t max_initial_index(float seconds);

}  // namespace transcribe::whisper
