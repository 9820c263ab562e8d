// A call recorded as two tracks: the user's microphone (always speaker 0, "Я")
// and the computer's sound, whose voices are speakers 1 and up ("Собеседник").
#pragma once

#include "core/align.h"
#include "core/engine.h"
#include "core/error.h"
#include "core/transcript.h"

#include <cstdint>
#include <vector>

namespace orvel::call {

struct Speech {
    std::vector<float> microphone;  // cleaned of the far end's echo, as long as the microphone track
    std::vector<SpeakerSpan> microphone_turns;  // all of speaker 0
    std::vector<SpeakerSpan> far_turns;  // the diariser's speakers plus 1
};

// Cleans the microphone of echo while the computer's sound is diarised, then
// diarises the cleaned microphone.
Result<Speech> listen(Diarizer & diarizer, std::vector<float> microphone, Samples computer);

// The far end first, then the microphone without the phrases that only repeat
// the far end; progress shares out by the length of each track's turns.
Result<std::vector<Segment>> recognize(Recognizer & recognizer, const Speech & speech, Samples computer,
                                       const align::Progress & progress);

// Phrases of words that all have one speaker.
std::vector<Segment> phrases(const std::vector<Word> & words, std::uint32_t speaker);

// Both lists in order of start, then end; on equal times the first list's phrase comes first.
std::vector<Segment> merge(std::vector<Segment> first, const std::vector<Segment> & second);

// "Я" for speaker 0; "Собеседник", or "Собеседник N" for each when there are several.
Speakers names(const std::vector<Segment> & segments);

}  // namespace orvel::call
