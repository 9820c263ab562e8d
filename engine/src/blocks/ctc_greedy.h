// Greedy CTC decoding on the host: the best class of each frame, runs of one
// class collapsed to a single token, the blank dropped.
#pragma once

#include "base/internal.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace transcribe::ctc {

struct Emission {
    int32_t id;
    int32_t frame;  // the first frame of the token's run
    float p;        // the class's softmax probability in that frame; 0 unless asked for
};

// The highest score of V; a later class wins only when strictly greater, so
// ties go to the lower class.
int32_t argmax(const float * scores, int classes);

// `scores` holds T rows of V. A frame whose best class differs from the last
// frame's starts a token, unless that class is the blank or one of `silent`
// (which still end a run). Nothing for null scores, T <= 0 or V <= 0.
std::vector<Emission> greedy(const float * scores, int frames, int classes, int32_t blank,
                             std::initializer_list<int32_t> silent = {}, bool probabilities = false);

}  // namespace transcribe::ctc
