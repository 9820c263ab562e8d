/*
 * Reads environment variables, treating an empty value as unset.
 */
#include "env.h"

#include <cstdlib>

namespace transcribe::env {

const char * str(const char * name) {
    const char * value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool flag(const char * name) {
    const char * value = str(name);
    // Only the first character counts: "0" and "01" are false, "false" is true.
    return value && value[0] != '0';
}

}  // namespace transcribe::env
