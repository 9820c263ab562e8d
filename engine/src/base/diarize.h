// Diarisation: a family's frame-by-speaker activity probabilities, their
// conversion into speaker segments, and the diarisation session base.
#pragma once

#include "base/internal.h"
#include "base/session.h"

#include <cstdint>
#include <vector>

namespace transcribe {

// Row-major [frames x speakers]: entry [f * n_speakers + s].
struct DiarizeProbs {
    std::vector<float> probabilities;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double ms_per_frame = 0.0;
};

// Turns blocks of probabilities into speaker segments as they arrive: a
// speaker is active while its probability is strictly above 0.5.
struct DiarizeSegmentBuilder {
    // The first push into an empty builder fixes the speaker count and the
    // frame duration; later blocks keep them.
    void push(const float * probabilities, int n_frames, int n_speakers, double ms_per_frame);
    // Closes every open run at the current end.
    void close_open_runs();
    // Grouped by speaker: the finished segments, then a provisional one for a
    // run still open.
    void snapshot(std::vector<SpeakerSegmentEntry> & out) const;
    void reset() { *this = DiarizeSegmentBuilder{}; }

    int32_t n_speakers = 0;
    double ms_per_frame = 0.0;
    int64_t total_frames = 0;
    std::vector<int64_t> open_since;  // -1 when the speaker is not active
    std::vector<std::vector<SpeakerSegmentEntry>> finished;
};

// The latency preset of a family's diarize extension, an int32 after the
// 16-byte extension header: 0 without an extension or for one that fails
// the check (a stream start does not validate, so a short one is never read).
int32_t diarize_ext_preset(const transcribe_diarize_params * params, uint32_t kind, uint64_t min_size);
// The run-validation hook of such an extension: 14 or 1 from the check, 1
// for a preset outside 0..highest (negative ones included).
transcribe_status validate_diarize_ext_preset(const transcribe_diarize_params * params, uint32_t kind,
                                              uint64_t min_size, int32_t highest);

// Appends the segments of a whole matrix, every run closed at its end.
void probs_to_segments(const float * probabilities, int n_frames, int n_speakers, double ms_per_frame,
                       std::vector<SpeakerSegmentEntry> & out);

}  // namespace transcribe

// Created by the family's new_session, completed by the interface.
struct transcribe_diarize_session : transcribe::SessionCore {
    std::vector<transcribe::SpeakerSegmentEntry> segments;  // of the last run
    int64_t duration_ms = 0;
    bool stream_active = false;
    int64_t stream_counter = 0;  // for the stream operations
    transcribe::DiarizeSegmentBuilder stream_builder;
};
