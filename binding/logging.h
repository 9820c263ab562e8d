#pragma once

namespace orvel::binding {

// Switches the engine's log output off for the whole process, ggml's own messages included.
void disable_logging();

}  // namespace orvel::binding
