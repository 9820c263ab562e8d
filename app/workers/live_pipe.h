// The parent's two threads around a live worker: one writes the job line and the samples
// into the worker's input, the other reads its events. Neither is joined; each ends when its
// pipe or channel does.
#pragma once

#include "app/threads/channel.h"
#include "app/workers/live_stream.h"
#include "app/jobs/protocol.h"
#include "core/child.h"
#include "core/error.h"

#include <functional>
#include <string>
#include <variant>

namespace orvel::worker {

// The worker's output has ended: it exited, died or closed its output.
struct LiveEnded {
    bool operator==(const LiveEnded &) const = default;
};

using LiveOutput = std::variant<Ready, Heard, Failed, LiveEnded>;

// Called on the reader thread for every event, and once with LiveEnded at the end.
using LiveSink = std::function<void(LiveOutput)>;

// Writes `job` (a serialised LiveJob) and a line feed, then every block from the channel as
// little-endian floats. Closes the input when the channel closes or a write fails, which also
// closes the channel for its senders.
Result<> write_live_input(Fd input, std::string job, Receiver<Block> blocks);

// Reads the worker's output line by line; lines that are not events are skipped.
Result<> read_live_output(Fd output, LiveSink sink);

}  // namespace orvel::worker
