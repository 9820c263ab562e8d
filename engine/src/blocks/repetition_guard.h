// Guards against greedy decoders looping on one block of tokens: both find a
// block that repeats at the end of a stream's output and cut the output back
// to one copy of it. TRANSCRIBE_NO_REPETITION_GUARD, read once per process,
// switches both off. Safe on any thread; each call touches only its vector.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe {

bool repetition_guard_enabled();

// Run after every new token; true when the output was cut and the stream must stop.
bool stop_on_repetition(std::vector<int32_t> & tokens, const char * label, transcribe_log_level level);

// Run once on a stream still going when its budget or context ran out.
void trim_repetition_at_budget_stop(std::vector<int32_t> & tokens, const char * label, transcribe_log_level level);

}  // namespace transcribe
