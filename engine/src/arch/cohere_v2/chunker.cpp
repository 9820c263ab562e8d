/*
 * Cuts long audio by walking a start position forward one clip at a time and pulling each cut back
 * to the quietest window just before the clip limit. split_audio_chunks_energy turns the
 * parameters from seconds into sample counts and runs the walk, while quiet_cut picks each cut.
 * fits_single_pass works from durations alone and reads no samples.
 */
#include "arch/cohere_v2/chunker.h"

#include <algorithm>
#include <cmath>

namespace transcribe::cohere_v2 {
namespace {

// Round half to even, as an unsigned count (the reader keeps these finite and in range).
uint64_t samples_of(double value) { return value > 0.0 ? static_cast<uint64_t>(std::nearbyint(value)) : 0; }

// The start of the quietest window of [u, o), or the middle of a short region.
uint64_t quiet_cut(const float * samples, uint64_t u, uint64_t o, uint64_t window) {
    const uint64_t length = o - u;
    if (length <= window) return (u + o) / 2;
    uint64_t cut = u;
    float best = 0.0f;
    bool found = false;
    // Windows lie side by side, and one ending exactly at o is left out: length 4800 with window
    // 1600 tries offsets 0 and 1600 only.
    for (uint64_t k = 0; k == 0 || k * window + window < length; ++k) {
        const float * w = samples + u + k * window;
        double sum = 0.0;
        for (uint64_t i = 0; i < window; ++i) sum += static_cast<double>(w[i] * w[i]);
        const float level = std::sqrt(static_cast<float>(sum / static_cast<double>(window)));
        // The strict comparison keeps the earliest of equally quiet windows. NaN levels are passed
        // over, so a region of nothing but NaN is cut at u.
        if (!std::isnan(level) && (!found || level < best)) {
            best = level;
            cut = u + k * window;
            found = true;
        }
    }
    return cut;
}

}  // namespace

bool fits_single_pass(uint64_t n_samples, const ChunkerParams & p) {
    double limit = static_cast<double>(p.max_audio_clip_s) - static_cast<double>(p.overlap_s);
    if (std::isnan(limit) || limit < 0.0) limit = 0.0;
    return static_cast<double>(n_samples) / static_cast<double>(p.sample_rate) <= limit;
}

std::vector<ChunkSpan> split_audio_chunks_energy(const float * samples, uint64_t n, const ChunkerParams & p) {
    const uint64_t clip = samples_of(static_cast<double>(p.max_audio_clip_s) * p.sample_rate);
    const uint64_t L = std::max<uint64_t>(clip, 1);
    const uint64_t G = std::max<uint64_t>(samples_of(static_cast<double>(p.sample_rate) * p.overlap_s), 1);
    const uint64_t W = static_cast<uint64_t>(std::max(p.energy_window_samples, 1));
    std::vector<ChunkSpan> pieces;
    if (n <= L) {
        pieces.push_back({0, n});
    } else {
        uint64_t h = 0;
        while (true) {
            const uint64_t o = h + L;
            if (o >= n) {
                pieces.push_back({h, n});
                break;
            }
            // A search region as long as the clip starts at h instead, so it never reaches back
            // into the previous piece.
            const uint64_t u = G < clip ? o - G : h;
            const uint64_t cut = quiet_cut(samples, u, o, W);
            // The quietest window may start at h itself; moving on by at least one sample keeps
            // the loop finite.
            const uint64_t e = std::max(std::min(cut, n), h + 1);
            pieces.push_back({h, e});
            h = e;
            if (h >= n) break;
        }
    }
    std::erase_if(pieces, [](const ChunkSpan & s) { return s.begin >= s.end; });
    return pieces;
}

}  // namespace transcribe::cohere_v2
