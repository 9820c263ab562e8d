/*
 * Wraps getenv so that an empty variable reads as unset; flags build on that lookup, and the flash
 * switches keep the caller's values unless one of their two variables is on.
 */
#include "base/env.h"

#include <cstdlib>

namespace transcribe::env {

const char * str(const char * variable) {
    if (variable == nullptr) return nullptr;
    const char * value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool flag(const char * variable) {
    const char * value = str(variable);
    return value != nullptr && value[0] != '0';
}

}  // namespace transcribe::env

namespace transcribe::flash {

void apply_env_overrides(bool & first, bool & second) {
    if (env::flag("TRANSCRIBE_NO_FLASH")) first = second = false;
    if (env::flag("TRANSCRIBE_FORCE_FLASH")) first = second = true;
}

}  // namespace transcribe::flash
