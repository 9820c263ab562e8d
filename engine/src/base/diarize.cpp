/*
 * Turns blocks of frame-by-speaker probabilities into millisecond segments and reads the preset
 * out of a diarize extension. Each push extends per-speaker runs whose start frames outlive the
 * block, so speech crossing a block boundary stays one segment. A snapshot may be taken between
 * pushes; closing the open runs makes them final.
 */
#include "base/diarize.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>

namespace transcribe {
namespace {

constexpr float kActive = 0.5f;

// Frames are half-open, from included and to excluded, and speaker numbers become one-based: at 80
// ms per frame, frames 3 to 10 of speaker 0 give 240 to 800 ms for speaker 1.
SpeakerSegmentEntry segment(double ms_per_frame, int64_t from, int64_t to, int32_t speaker) {
    const float no_score = std::numeric_limits<float>::quiet_NaN();
    return {std::llround(ms_per_frame * static_cast<double>(from)), std::llround(ms_per_frame * static_cast<double>(to)),
            speaker + 1, no_score};
}

}  // namespace

void DiarizeSegmentBuilder::push(const float * probabilities, int n_frames, int n_speakers_in, double ms) {
    // An empty open_since marks a builder with no shape yet, so a first block without speakers
    // leaves the choice to a later one.
    if (open_since.empty() && n_speakers_in > 0) {
        n_speakers = n_speakers_in;
        ms_per_frame = ms;
        open_since.assign(static_cast<size_t>(n_speakers), -1);
        finished.assign(static_cast<size_t>(n_speakers), {});
    }
    if (n_frames <= 0) return;
    // A later block with more speakers than the first cannot add any.
    const int speakers = std::min(n_speakers, n_speakers_in);
    for (int f = 0; f < n_frames; ++f) {
        const int64_t g = total_frames + f;
        const float * row = probabilities + static_cast<size_t>(f) * static_cast<size_t>(n_speakers_in);
        for (int s = 0; s < speakers; ++s) {
            int64_t & since = open_since[static_cast<size_t>(s)];
            if (row[s] > kActive) {  // NaN compares false: never active
                if (since < 0) since = g;
            } else if (since >= 0) {
                // g is the first inactive frame and so the exclusive end: with 100 frames already
                // seen, 0.9, 0.8, 0.5 opens at 100 and closes at 102.
                finished[static_cast<size_t>(s)].push_back(segment(ms_per_frame, since, g, s));
                since = -1;
            }
        }
    }
    total_frames += n_frames;
}

void DiarizeSegmentBuilder::close_open_runs() {
    for (int s = 0; s < n_speakers; ++s) {
        int64_t & since = open_since[static_cast<size_t>(s)];
        if (since < 0) continue;
        finished[static_cast<size_t>(s)].push_back(segment(ms_per_frame, since, total_frames, s));
        since = -1;
    }
}

void DiarizeSegmentBuilder::snapshot(std::vector<SpeakerSegmentEntry> & out) const {
    for (int s = 0; s < n_speakers; ++s) {
        const auto & done = finished[static_cast<size_t>(s)];
        out.insert(out.end(), done.begin(), done.end());
        const int64_t since = open_since[static_cast<size_t>(s)];
        if (since >= 0) out.push_back(segment(ms_per_frame, since, total_frames, s));
    }
}

void probs_to_segments(const float * probabilities, int n_frames, int n_speakers, double ms_per_frame,
                       std::vector<SpeakerSegmentEntry> & out) {
    DiarizeSegmentBuilder builder;
    builder.push(probabilities, n_frames, n_speakers, ms_per_frame);
    builder.close_open_runs();
    builder.snapshot(out);
}

int32_t diarize_ext_preset(const transcribe_diarize_params * params, uint32_t kind, uint64_t min_size) {
    if (params == nullptr || params->extension == nullptr) return 0;
    if (transcribe_ext_check(params->extension, kind, min_size) != TRANSCRIBE_OK) return 0;
    int32_t preset = 0;
    // The check vouches for min_size bytes, so min_size must be at least 20 to cover these four
    // bytes at offset 16; memcpy assumes nothing about their alignment.
    std::memcpy(&preset, static_cast<const unsigned char *>(params->extension) + 16, sizeof preset);
    return preset;
}

transcribe_status validate_diarize_ext_preset(const transcribe_diarize_params * params, uint32_t kind,
                                              uint64_t min_size, int32_t highest) {
    const void * ext = params != nullptr ? params->extension : nullptr;
    // Must come first: diarize_ext_preset answers 0 for a failed check, which would pass the range
    // test below as a valid preset.
    if (const transcribe_status s = transcribe_ext_check(ext, kind, min_size); s != TRANSCRIBE_OK) return s;
    const int32_t preset = diarize_ext_preset(params, kind, min_size);
    return preset >= 0 && preset <= highest ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

}  // namespace transcribe
