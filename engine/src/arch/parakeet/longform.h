// Long audio on a Parakeet model with a voice-activity head: scanned block by
// block with the head, cut at pauses into pieces no longer than the
// segmenter's maximum, each piece transcribed by the one-shot pass, and the
// pieces merged into one result with absolute times. The cutter is a set of
// pure functions over a scan callback.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace transcribe::parakeet::longform {

struct Params {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;  // seconds per encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.0;
    double min_gap_seconds = 0.0;
    double max_segment_seconds = 0.0;
    double min_segment_seconds = 0.0;
    double min_pause_seconds = 0.0;
    double scan_block_seconds = 0.0;
    double last_block_floor_seconds = 0.1;
    double last_block_min_seconds = 0.5;
    int32_t min_vad_samples = 320;
};

struct Segment {
    int64_t first = 0;
    int64_t count = 0;
};

// (start, end) in seconds.
using Region = std::pair<double, double>;

// Speech regions of one block, in seconds from its first sample.
using Scan = std::function<transcribe_status(int64_t first, int64_t count, std::vector<Region> & speech)>;

// Samples of a duration, rounded to nearest, ties to even.
int64_t samples_of(double seconds, const Params & p);
bool fits_one_segment(int64_t samples, const Params & p);
// Runs of frames at or above the threshold, merged across gaps shorter than
// the minimum gap, then those shorter than the minimum speech dropped.
std::vector<Region> speech_regions(const float * probabilities, int n, const Params & p);
// The gaps of at least the minimum pause between the regions and around them.
std::vector<Region> pauses_from_speech(std::vector<Region> speech, double total_seconds, const Params & p);
// The pieces of n samples: one when it fits, else cut at pauses block by block.
transcribe_status pause_segments(int64_t n, const Params & p, const Scan & scan, std::vector<Segment> & out);

}  // namespace transcribe::parakeet::longform

namespace transcribe::parakeet {

longform::Params longform_params(const ParakeetHParams & hp);

// Fills the session's result as the one-shot run does.
transcribe_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                               const transcribe_run_params * params);

}  // namespace transcribe::parakeet
