// Process-wide settings every role takes before anything else.
#pragma once

namespace orvel {

// A write to a closed pipe becomes an error instead of a signal that kills the process, and
// descriptors inherited from the parent are marked close-on-exec, so none of them reaches our
// own children: a stray copy of a worker's input pipe would keep "close the input to stop"
// from ever reaching the worker. Our own descriptors are opened close-on-exec where they are
// opened.
void prepare_process();

}  // namespace orvel
