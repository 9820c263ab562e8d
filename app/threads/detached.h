// Threads that nobody joins: they end by themselves when their pipe or channel does.
#pragma once

#include "core/error.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace orvel {

// Starts `body` on a thread of its own; a system out of threads gives an error under `context`.
template <class Body>
Result<> start_detached(Body body, std::string context) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error & e) {
        return fail(Error::os(e.code()).context(std::move(context)));
    }
}

}  // namespace orvel
