/*
 * Formats each tensor's name, looks it up through find_tensor and keeps the first failure in the
 * status, so a caller can bind a whole list and check once at the end.
 */
#include "base/tensor_binder.h"

#include "base/log.h"

#include <cstdarg>
#include <cstdio>

namespace transcribe::weights {

void Binder::operator()(ggml_tensor *& slot, const Types & types, const std::vector<int64_t> & ne, const char * format,
                        ...) {
    // A skipped bind leaves its slot untouched.
    if (!ok()) return;
    char name[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(name, sizeof name, format, args);
    va_end(args);
    slot = find_tensor(ctx_, name, types, ne, log_name_);
    if (slot == nullptr) status_ = TRANSCRIBE_ERR_GGUF;
}

void Binder::fail(const char * message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    status_ = TRANSCRIBE_ERR_GGUF;
}

}  // namespace transcribe::weights
