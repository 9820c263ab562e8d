// Word times of Cohere v2: the transcript's CTC labels force-aligned to the
// CTC head's frame log-probabilities by a best-path programme over CTC
// states, then each word's start and end moved to the frames the
// word-boundary head scores best near them. The exponential, logarithm and
// log1p are SLEEF's single-precision 1-ULP functions, and the sums keep their
// order, so scores, ties and frames are reproducible.
#pragma once

#include "arch/cohere_v2/ctc_text.h"
#include "base/internal.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::cohere_v2 {

struct AlignParams {
    int32_t subsampling_factor = 1;  // mel frames per CTC frame
    int32_t window_frames = 0;       // search radius
    double penalty = 0.0;            // cost per frame of displacement
    int32_t min_duration_frames = 0;
};

struct AlignedWord {
    std::string text;
    int32_t start = 0, end = 0;  // mel frames of the piece
};

struct TokenSpan {
    int32_t token = 0, start = 0, end = 0;  // CTC frames, end exclusive
    bool operator==(const TokenSpan &) const = default;
};

struct AlignOutput {
    std::vector<AlignedWord> words;
    std::string error;  // empty on success
    std::vector<int32_t> path;
    std::vector<float> frame_scores;
    std::vector<TokenSpan> spans;
    std::vector<std::pair<int32_t, int32_t>> word_spans;  // mel frames
};

struct SoftmaxStats {
    float max = 0.0f, log_sum = 0.0f;
};

float align_expf(float x);   // SLEEF's expf; 0 below -104, +inf above 100
float align_logf(float x);   // SLEEF's logf
float sleef_log1pf(float x);
SoftmaxStats log_softmax_stats(const float * row, int n);

// The best path over states 0..2L (even: blank, odd: label), tie rule
// included; false for an impossible alignment or bad labels.
bool forced_align_impl(const float * emissions, int T, int n_classes, const std::vector<int32_t> & labels, int blank,
                       std::vector<int32_t> & path);
std::vector<TokenSpan> merge_tokens(const std::vector<int32_t> & path, int blank);
// Start and end frames of every anchored word, each within `radius` of its
// anchor, at least `min_gap` frames long and not before the previous end.
bool place_word_boundaries(const std::vector<double> & start_scores, const std::vector<double> & end_scores, int n,
                           const std::vector<std::pair<int32_t, int32_t>> & anchors, int radius, double penalty,
                           int min_gap, std::vector<std::pair<int32_t, int32_t>> & out);

AlignOutput align_row(const std::vector<CtcWord> & words, bool has_foreign_pieces, const float * ctc_logits,
                      int n_logit_rows, int n_classes, int blank_id, const float * boundary_logits, int n_frames,
                      const AlignParams & params);

}  // namespace transcribe::cohere_v2
