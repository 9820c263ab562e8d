// One-shot answers between threads: the asking thread waits on the future of a promise that
// the answering thread fills, and a promise let go without an answer is a closed reply.
#pragma once

#include "core/error.h"

#include <future>
#include <string>
#include <utility>

namespace orvel {

// The answer, or the error `closed` when the answering side went away without one.
template <class T>
Result<T> await_reply(std::future<Result<T>> & reply, std::string closed) {
    try {
        return reply.get();
    } catch (const std::future_error &) {
        return fail(std::move(closed));
    }
}

}  // namespace orvel
