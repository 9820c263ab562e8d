// The engine's one logging channel: a process-wide callback, standard error
// until a callback is set, and a bridge that routes ggml's lines through it.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <ggml.h>

namespace transcribe {

// printf-style; the text is cut to 1,023 bytes.
void log_msg(transcribe_log_level level, const char * format, ...) __attribute__((format(printf, 2, 3)));
// Logs at the error level and returns status, for `return log_error(TRANSCRIBE_ERR_GGUF, "...", ...);`.
transcribe_status log_error(transcribe_status status, const char * format, ...) __attribute__((format(printf, 2, 3)));

// True once a caller has set a callback (the do-nothing one included): for
// lines that must never reach standard error.
bool log_callback_installed();

}  // namespace transcribe

extern "C" void transcribe_ggml_log_bridge(enum ggml_log_level level, const char * text, void * user_data);
