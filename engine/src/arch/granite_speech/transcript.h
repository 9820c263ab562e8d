// Granite Speech transcripts with tags in the text: word end times
// ("hello [T:45] world [T:82]", centiseconds, wrapping after 9.99 s) and
// speaker turns ("[Speaker 1]: Hi. [Speaker 2]: Hello."), read back into
// words, segments and speaker segments; and the result of a run built from
// the decoded text.
#pragma once

#include "arch/granite_speech/granite_speech.h"
#include "base/session.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite {

// Appends the words and, when there is one, a segment over them; returns
// their texts joined by single spaces.
std::string parse_granite_word_timestamps(const std::string & text, int64_t duration_ms,
                                          std::vector<transcribe_session::WordEntry> & words,
                                          std::vector<transcribe_session::SegmentEntry> & segments);

// True, with the outputs replaced, when the text holds a speaker tag; false
// with them untouched otherwise.
bool split_speaker_turns(const std::string & text, std::vector<transcribe_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers, std::string & out);

// The raw text, the text, the segments and words or speaker turns of a
// decoded text into the session's result or one batch result.
template <class Result>
void finalize_granite_result(const transcribe_model & model, const transcribe_run_params * params,
                             const std::string & decoded, int64_t duration_ms, Result & out);

}  // namespace transcribe::granite
