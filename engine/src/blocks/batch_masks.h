// Laying a batch of variable-length utterances out for one batched graph: a
// zero-padded feature buffer and the two kinds of padding masks.
#pragma once

#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe {

// Utterance-major, then channel, then frame: [B][C][T]. Each utterance's
// features are channel-major (C rows of its own frame count); frames past an
// utterance's length stay 0. T must not be below any length.
void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & features,
                            const std::vector<int32_t> & lengths, int channels, int width);

// B rows of T: 0 where the position is inside the row's length, -1e30
// elsewhere (added to attention scores). A NULL tensor is left alone.
void fill_keypad_mask(ggml_tensor * mask, const std::vector<int32_t> & lengths, int width, int rows);

// The same layout with 1 for valid frames and 0 for padding (multiplies frames).
void fill_valid_frame_mask(ggml_tensor * mask, const std::vector<int32_t> & lengths, int width, int rows);

}  // namespace transcribe
