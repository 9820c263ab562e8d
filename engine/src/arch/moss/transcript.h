// The MOSS transcript: one text in which speaker tags ([S1], [S2], ...) and
// time marks in seconds ([3.52]) interleave with the words, parsed into
// turns with their missing times repaired, then segments, speaker segments
// and the full text, kept or stripped of speakers and times by the run's
// diarize and timestamps settings.
#pragma once

#include "base/internal.h"
#include "base/session.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::moss {

using Segments = std::vector<transcribe_session::SegmentEntry>;
using SpeakerSegments = std::vector<SpeakerSegmentEntry>;

// True when the text holds at least one turn; the outputs are written only then.
bool parse_diarized_transcript(const std::string & text, int64_t duration_ms, Segments & segments,
                               SpeakerSegments & speakers, std::string & full_text);

// Diarize on keeps speakers (times zeroed without timestamps); otherwise the
// speaker segments go and every segment's speaker is 0, times zeroed without
// params or timestamps.
void apply_result_policy(const transcribe_run_params * params, Segments & segments, SpeakerSegments & speakers);

// Segment timestamps when the params ask for any, else none.
int32_t returned_timestamp_kind(const transcribe_run_params * params);

// The session's result for the decoded text: the parse and the policy, or one
// segment of the whole text over the duration when no turn is found.
void install_transcript(transcribe_session & session, const transcribe_run_params * params, const std::string & text,
                        int64_t duration_ms);

}  // namespace transcribe::moss
