// Multitalker transcription: the embedded Sortformer diarises the utterance,
// every speaker present is transcribed with the encoder conditioned on that
// speaker (speaker kernels fed with its masks, or its log-mel features
// masked), and the speakers' segments are merged by start time.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// Written where a masked log-mel feature is exactly 0 (close to, not, ln 2^-24).
inline constexpr float kSilentLogMel = -16.6355f;

// The conditioning of one offline speaker pass.
struct MultitalkerPass {
    bool speaker_kernels = true;  // false: the log-mel features are masked
    float threshold = 0.5f;
    float silent_value = kSilentLogMel;
    std::vector<float> activity;    // the speaker's probability per diarizer frame
    std::vector<float> background;  // 1 where another present speaker is active
    std::vector<int32_t> kept;      // speaker-kernel mode: the encoder frames decoded
};

// One speaker's result, moved out of the session.
struct SpeakerDecode {
    int32_t speaker = 0;  // the diarizer's slot, from 0
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string text, raw_text;
};

// The run slot's path for diarize = on with an embedded diarizer: 0, 1, 8,
// 13 or the status of a failing front end, diarizer, pass or chunk.
transcribe_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                                  const transcribe_run_params & params);

// The speakers' segments as one result, by start time; speaker segments from
// the probabilities [frames x speakers], ms per diarizer frame, held within
// the clip's end_ms.
void merge_speaker_decodes(ParakeetSession & s, const ParakeetModel & m, std::vector<SpeakerDecode> & decodes,
                           const transcribe_run_params & params, const std::vector<float> & probs, int frames,
                           int speakers, double frame_ms, int64_t end_ms);

// The encoder frames an offline speaker-kernel pass keeps: every chunk of c
// frames whose span (the chunk and the one before) has the speaker active,
// and one frame past the last chunk.
std::vector<int32_t> kept_frames(const std::vector<float> & activity, int frames, int chunk, float threshold);

}  // namespace transcribe::parakeet
