// Reading the engine's environment switches.
#pragma once

namespace transcribe::env {

// The variable's value, or nullptr when it is unset or empty.
const char * str(const char * name);

// True when the variable is set, not empty and does not begin with '0'.
bool flag(const char * name);

}  // namespace transcribe::env
