/*
 * Sends each log line to one process-wide receiver: standard error while no callback is set, the
 * callback after that. Engine messages are formatted into a fixed buffer and ggml's lines arrive
 * through the bridge; both end in deliver, which picks the receiver. Setting a callback also
 * installs the bridge in ggml. A null callback is stored as the do-nothing one, so null in
 * g_callback means that none has been set yet.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLineBytes = 1024;

// The callback pointer is the one synchronising word: user data is written
// before it is published and read after it is loaded.
std::atomic<transcribe_log_callback> g_callback{nullptr};
void * g_user_data = nullptr;

void deliver(transcribe_log_level level, const char * text) {
    transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (cb == transcribe_log_cb_disabled) return;
    // An exception must stop here: a line that came over the bridge has ggml's C code among its
    // callers, which cannot handle one.
    try {
        cb(level, text, g_user_data);
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
    }
}

transcribe_log_level map_ggml_level(enum ggml_log_level level) {
    switch (level) {
        case GGML_LOG_LEVEL_NONE: return TRANSCRIBE_LOG_NONE;
        case GGML_LOG_LEVEL_DEBUG: return TRANSCRIBE_LOG_DEBUG;
        case GGML_LOG_LEVEL_INFO: return TRANSCRIBE_LOG_INFO;
        case GGML_LOG_LEVEL_WARN: return TRANSCRIBE_LOG_WARN;
        case GGML_LOG_LEVEL_ERROR: return TRANSCRIBE_LOG_ERROR;
        case GGML_LOG_LEVEL_CONT: return TRANSCRIBE_LOG_CONT;
    }
    // Reached only by a level outside the cases above, which is then logged as information.
    return TRANSCRIBE_LOG_INFO;
}

}  // namespace

namespace transcribe {

namespace {

void deliver_formatted(transcribe_log_level level, const char * format, va_list args) {
    char line[kLineBytes];
    std::vsnprintf(line, sizeof line, format, args);
    deliver(level, line);
}

}  // namespace

void log_msg(transcribe_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    deliver_formatted(level, format, args);
    va_end(args);
}

transcribe_status log_error(transcribe_status status, const char * format, ...) {
    va_list args;
    va_start(args, format);
    deliver_formatted(TRANSCRIBE_LOG_ERROR, format, args);
    va_end(args);
    return status;
}

bool log_callback_installed() { return g_callback.load(std::memory_order_acquire) != nullptr; }

}  // namespace transcribe

extern "C" {

void transcribe_log_cb_disabled(transcribe_log_level, const char *, void *) {}

void transcribe_log_set(transcribe_log_callback callback, void * user_data) {
    g_user_data = user_data;
    g_callback.store(callback != nullptr ? callback : transcribe_log_cb_disabled, std::memory_order_release);
    ggml_log_set(transcribe_ggml_log_bridge, nullptr);
}

void transcribe_ggml_log_bridge(enum ggml_log_level level, const char * text, void *) {
    if (text == nullptr) return;
    char line[kLineBytes];
    std::snprintf(line, sizeof line, "%s", text);
    size_t n = std::strlen(line);
    // One trailing newline is dropped because deliver adds its own on standard error: "done\n"
    // becomes "done". The test on n keeps an empty text from indexing before the buffer.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    deliver(map_ggml_level(level), line);
}

}  // extern "C"
