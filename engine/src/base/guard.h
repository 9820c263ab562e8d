// Exception containment for the entry points: nothing crosses the C interface.
#pragma once

#include "base/internal.h"
#include "base/log.h"

#include <exception>
#include <new>

namespace transcribe {

// Runs body() and turns whatever it throws into a status, logged under the
// entry point's name. The body undoes its own half-made work through RAII.
template <class Body>
transcribe_status guarded(const char * entry, Body && body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
        return TRANSCRIBE_ERR_BACKEND;
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
        return TRANSCRIBE_ERR_BACKEND;
    }
}

// For teardown: a failure is logged as a warning and the caller goes on.
template <class Body>
void guarded_teardown(const char * entry, Body && body) noexcept {
    try {
        body();
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", entry, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown", entry);
    }
}

}  // namespace transcribe
