// Joining who speaks when (speaker spans) with what is said (timed words) into phrases.
#pragma once

#include "core/engine.h"
#include "core/error.h"
#include "core/transcript.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace orvel::align {

using Progress = std::function<void(float fraction)>;

// Contiguous speaker turns covering [lo, hi] from spans sorted by start.
std::vector<SpeakerSpan> split(const std::vector<SpeakerSpan> & spans, std::int64_t lo, std::int64_t hi);
std::vector<SpeakerSpan> partition(const std::vector<SpeakerSpan> & spans, std::int64_t total);
// Turns contiguous within each stretch of speech; gaps of more than 1.5 s stay uncovered.
std::vector<SpeakerSpan> islands(const std::vector<SpeakerSpan> & spans, std::int64_t total);
// The turns cut at quiet points into parts of at most 90 s.
std::vector<SpeakerSpan> divide(Samples samples, const std::vector<SpeakerSpan> & turns);

struct PartWords {
    std::vector<Word> words;  // absolute times
    std::vector<std::uint32_t> speakers;  // one per word: its part's speaker
};

struct TurnWords {
    std::vector<Word> words;
    std::vector<std::optional<std::uint32_t>> speakers;  // one per word
};

Result<PartWords> recognize_parts(Recognizer & recognizer, Samples samples, const std::vector<SpeakerSpan> & turns,
                                  const Progress & progress);
// Without speech turns the whole recording is recognised and its words have no speaker.
Result<TurnWords> recognize_turns(Recognizer & recognizer, Samples samples, const std::vector<SpeakerSpan> & spans,
                                  const Progress & progress);

// Whether a word ends a sentence: . ! ? or … before any closing quotes and brackets.
bool ends_sentence(std::string_view text);

// Words grouped into phrases at sentence ends, speaker changes and pauses.
std::vector<Segment> segments(const std::vector<Word> & words, const std::vector<std::optional<std::uint32_t>> & speakers);

}  // namespace orvel::align
