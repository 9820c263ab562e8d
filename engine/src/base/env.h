// Environment switches: the one place the engine reads its variables.
#pragma once

#include "base/internal.h"

namespace transcribe::env {

// The value, or NULL when the variable is unset or empty.
const char * str(const char * variable);

// True when the variable is set, non-empty and does not begin with "0".
bool flag(const char * variable);

}  // namespace transcribe::env

namespace transcribe::flash {

// TRANSCRIBE_NO_FLASH turns both switches off; TRANSCRIBE_FORCE_FLASH then
// turns both on, so forcing wins.
void apply_env_overrides(bool & first, bool & second);

}  // namespace transcribe::flash
