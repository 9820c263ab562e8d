// The language-identification role of the ECAPA-TDNN family: a session that
// scores one clip at a time against every label of its model.
#pragma once

#include "base/family.h"
#include "base/internal.h"
#include "base/session.h"

#include <array>
#include <cstdint>
#include <vector>

namespace transcribe::ecapa_tdnn {

// Host buffers reused from clip to clip; nothing else carries over.
struct Session : transcribe_langid_session {
    std::vector<float> mel;     // mel-major: num_mels rows of T frames
    std::vector<float> frames;  // frame-major: T rows of num_mels values
    std::vector<float> im2col;  // T rows of the first layer's im2col width
    std::array<std::vector<int32_t>, 3> reflect_idx;
};

extern const LangidOps k_langid_ops;

}  // namespace transcribe::ecapa_tdnn
