// The live worker's sample stream and its recognition cycles, apart from the engine: the
// input reader thread and the loop that turns blocks into `heard` events.
#pragma once

#include "app/threads/channel.h"
#include "app/jobs/protocol.h"
#include "core/engine.h"
#include "core/error.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace orvel::worker {

// One block of the sample stream: mono, or a call's interleaved microphone/computer frames.
using Block = std::vector<float>;

using LiveEmit = std::function<void(const LiveEvent &)>;

// Starts the input reader on `in`, which goes on from wherever the job line ended. The reader
// ends the whole process with status 0 when the stream ends, a partial block included, so
// that closing the worker's input stops it even in the middle of a step.
Result<Receiver<Block>> live(std::FILE * in);

// Collects audio, steps the recognition and emits `heard` whenever the text changed, until the
// channel closes (success) or a step fails. The audio collected before each step grows with
// the time the last step took, so a slow machine steps less often instead of falling behind.
Result<> recognize_live(Receiver<Block> & blocks, Recognizer & recognizer, bool call, const LiveEmit & emit);

}  // namespace orvel::worker
