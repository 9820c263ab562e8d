// The exit's own work after the window has closed (a recording being finished), run beside the
// main loop, so that the process is never an invisible one: a small window says it is saving
// once that takes longer than a moment, and a launch meanwhile is told to wait for the end.
#pragma once

#include "app/shell/single_instance.h"

#include <functional>

namespace orvel::shell {

// Runs `work` on a thread of its own and the main loop until it is done. `saving`: the work
// finishes a recording, which the notice names. Main thread, GTK started.
void leave(SingleInstance & guard, bool saving, const std::function<void()> & work);

}  // namespace orvel::shell
