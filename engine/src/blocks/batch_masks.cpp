/*
 * Turns per-utterance lengths into padded data for one graph. The packer copies features into a
 * dense host buffer, while the two mask functions differ just in the pair of values they pass to a
 * shared filler, which uploads the finished rows to the backend tensor.
 */
#include "blocks/batch_masks.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

namespace transcribe {
namespace {

// Rows past the given lengths count as empty.
void fill_mask(ggml_tensor * mask, const std::vector<int32_t> & lengths, int width, int rows, float valid,
               float padding) {
    if (mask == nullptr || width < 1 || rows < 1) return;
    std::vector<float> values(static_cast<size_t>(rows) * static_cast<size_t>(width), padding);
    for (int b = 0; b < rows && static_cast<size_t>(b) < lengths.size(); ++b) {
        // Lengths are clamped to the row: 12 with width 10 marks all ten positions, -1 marks none.
        const int length = std::clamp(lengths[static_cast<size_t>(b)], 0, width);
        std::fill_n(values.begin() + static_cast<ptrdiff_t>(b) * width, length, valid);
    }
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & features,
                            const std::vector<int32_t> & lengths, int channels, int width) {
    const size_t batch = features.size();
    const size_t c_count = static_cast<size_t>(std::max(channels, 0));
    const size_t t_count = static_cast<size_t>(std::max(width, 0));
    out.assign(batch * c_count * t_count, 0.0f);
    for (size_t b = 0; b < batch; ++b) {
        const size_t length = static_cast<size_t>(lengths[b]);
        for (size_t c = 0; c < c_count; ++c) {
            // The source is packed by the utterance's own length, the target by the common width:
            // with length 3 and width 5, channel 1 is read from offset 3 and written at 5.
            std::copy_n(features[b].data() + c * length, length, out.data() + (b * c_count + c) * t_count);
        }
    }
}

void fill_keypad_mask(ggml_tensor * mask, const std::vector<int32_t> & lengths, int width, int rows) {
    fill_mask(mask, lengths, width, rows, 0.0f, -1.0e30f);
}

void fill_valid_frame_mask(ggml_tensor * mask, const std::vector<int32_t> & lengths, int width, int rows) {
    fill_mask(mask, lengths, width, rows, 1.0f, 0.0f);
}

}  // namespace transcribe
