/*
 * Hands the engine's log setter null for both its arguments.
 */
#include "binding/logging.h"

#include "transcribe.h"

namespace orvel::binding {

void disable_logging() { transcribe_log_set(nullptr, nullptr); }

}  // namespace orvel::binding
