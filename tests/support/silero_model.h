// Synthetic Silero voice-activity files: GGUF files of any geometry, and
// legacy files whose records a test can reorder, retype or break.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct SileroSpec {
    uint32_t n_fft = 256;
    uint32_t hop_length = 128;
    uint32_t frame_samples = 512;
    uint32_t context_samples = 64;
    uint32_t reflect_pad = 64;
    std::vector<int32_t> channels = {129, 128, 64, 64, 128};
    std::vector<int32_t> strides = {1, 2, 2, 1};
    uint32_t lstm_hidden = 128;
    float weight_scale = 0.1f;
    std::set<std::string> omit;  // tensors left out
};

// A small geometry with every layer still doing work: 5 STFT frames of 9 bins.
SileroSpec tiny_silero();

// Writes the keys alone into w.
void write_silero_keys(GgufWriter & w, const SileroSpec & spec);
// Writes the keys and tensors into w (keys can be changed or removed after).
void write_silero(GgufWriter & w, const SileroSpec & spec);

// One tensor record of a legacy file.
struct SileroRecord {
    std::string name;
    std::vector<uint32_t> dims;  // as stored, fastest first
    uint32_t type = 0;           // 0 float32, 1 float16
    std::vector<float> values;
};

// The fifteen records of the standard model, filled with seeded random values.
std::vector<SileroRecord> silero_records(uint32_t seed = 7, float scale = 0.1f);
// The header (magic, tag, version, architecture), then the records in order.
std::string silero_legacy_bytes(const std::vector<SileroRecord> & records, uint32_t major = 6, uint32_t minor = 2,
                                uint32_t patch = 0);
// The same records as a GGUF file of the family (float16 ones widened).
void write_silero_from_records(GgufWriter & w, const std::vector<SileroRecord> & records);

}  // namespace orvel::test
