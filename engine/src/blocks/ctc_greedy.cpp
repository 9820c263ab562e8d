/*
 * Turns a row-major matrix of frames by classes into tokens in a single forward pass. greedy takes
 * the argmax of each frame, compares it with that of the frame before, and asks probability for a
 * softmax only when a token starts. Nothing is kept between calls.
 */
#include "blocks/ctc_greedy.h"

#include <algorithm>
#include <cmath>

namespace transcribe::ctc {
namespace {

// exp(s_k - max) / sum_j exp(s_j - max), the differences in float and the
// exponentials and the sum in double.
float probability(const float * scores, int classes, int32_t k) {
    // Subtracting the top score keeps every exponent at or below zero, so large scores cannot
    // overflow the exponential.
    const float top = *std::max_element(scores, scores + classes);
    double sum = 0.0;
    for (int j = 0; j < classes; ++j) sum += std::exp(static_cast<double>(scores[j] - top));
    if (sum <= 0.0) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(scores[k] - top)) / sum);
}

}  // namespace

int32_t argmax(const float * scores, int classes) {
    int32_t best = 0;
    for (int32_t k = 1; k < classes; ++k)
        if (scores[k] > scores[best]) best = k;
    return best;
}

std::vector<Emission> greedy(const float * scores, int frames, int classes, int32_t blank,
                             std::initializer_list<int32_t> silent, bool probabilities) {
    std::vector<Emission> out;
    if (scores == nullptr || frames <= 0 || classes <= 0) return out;
    int32_t prev = -1;
    for (int t = 0; t < frames; ++t) {
        const float * row = scores + static_cast<size_t>(t) * static_cast<size_t>(classes);
        const int32_t k = argmax(row, classes);
        if (k != prev && k != blank && std::find(silent.begin(), silent.end(), k) == silent.end())
            out.push_back({k, t, probabilities ? probability(row, classes, k) : 0.0f});
        // Updated for blank and silent frames too: 5, blank, 5 gives two tokens, 5, 5 only one.
        prev = k;
    }
    return out;
}

}  // namespace transcribe::ctc
