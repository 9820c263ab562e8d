// Text while a recording runs: the unsettled audio is recognised again and
// again from the front of a buffer; words that will not change any more are
// committed and their audio cut away, the rest is shown as a draft.
#pragma once

#include "core/echo.h"
#include "core/engine.h"
#include "core/error.h"
#include "core/transcript.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvel {

namespace live {

// Words of one step, in stream times.
struct Words {
    std::vector<Word> committed;
    std::vector<Word> draft;
};

struct Phrases {
    std::vector<Segment> committed;
    std::vector<Segment> draft;
};

// What a recognition of a track's window found, before any audio is cut.
struct Reading {
    Words words;
    std::int64_t cut = 0;  // ms from the buffer's front
};

class Track {
public:
    Track() = default;
    Track(std::vector<float> samples, std::int64_t offset) : samples_(std::move(samples)), offset_(offset) {}

    void append(std::span<const float> samples) { samples_.insert(samples_.end(), samples.begin(), samples.end()); }

    // Recognises the window and cuts the committed audio; on error the track stays as it was.
    Result<Words> step(Recognizer & recognizer);
    // The two halves of a step, so that two tracks can be cut only once both are read.
    Result<Reading> read(Recognizer & recognizer) const;
    Words cut(Reading reading);

    const std::vector<float> & samples() const { return samples_; }
    std::int64_t offset() const { return offset_; }  // ms of the stream before the first sample

private:
    std::vector<float> samples_;
    std::int64_t offset_ = 0;
};

}  // namespace live

// Live recognition of a recording: one track, or for a call the echo-cleaned
// microphone (speaker 0) and the computer's sound (speaker 1).
class Live {
public:
    explicit Live(bool call);

    // Mono samples, or a call's interleaved frames: microphone, then computer sound.
    void push(std::span<const float> block);
    Result<live::Phrases> step(Recognizer & recognizer);

    // The one track of a mono recording is the microphone's.
    const live::Track & microphone() const { return microphone_; }
    const live::Track & computer() const { return computer_; }

private:
    Result<live::Phrases> step_call(Recognizer & recognizer);

    std::unique_ptr<Canceller> canceller_;  // only in a call
    live::Track microphone_;
    live::Track computer_;
    std::vector<Word> history_;  // far-end words committed in the last minute
};

}  // namespace orvel
