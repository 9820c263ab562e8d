// Long audio cut into consecutive pieces of at most one clip, each (but the
// last) ending at the quietest energy window shortly before the clip limit.
// Pieces do not overlap: each starts where the previous one ends.
#pragma once

#include "base/internal.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::cohere_v2 {

struct ChunkerParams {
    int32_t sample_rate = 16000;
    float max_audio_clip_s = 0.0f;
    float overlap_s = 0.0f;  // the search region that ends at the clip limit
    int32_t energy_window_samples = 1;
};

struct ChunkSpan {
    uint64_t begin = 0, end = 0;  // [begin, end) in samples
    bool operator==(const ChunkSpan &) const = default;
};

// Whether n_samples last at most max(clip - overlap, 0) seconds.
bool fits_single_pass(uint64_t n_samples, const ChunkerParams & params);
// The pieces in time order; they cover [0, n_samples) exactly once.
std::vector<ChunkSpan> split_audio_chunks_energy(const float * samples, uint64_t n_samples, const ChunkerParams & params);

}  // namespace transcribe::cohere_v2
