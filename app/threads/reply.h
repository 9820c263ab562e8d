// One-shot answers between threads: the asking thread waits on the future of a promise that
// the answering thread fills, and a promise let go without an answer is a closed reply.
#pragma once

#include "core/error.h"

#include <future>
#include <string>
#include <system_error>
#include <thread>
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

// A thread that answered its start, with the answer.
template <class T>
struct Started {
    T value;
    std::thread thread;
};

// Runs `body` with the promise of its answer on a thread of its own and waits for the answer.
// An answer that is a value hands the thread over; otherwise the thread is let go and the
// error returned: the answer's own, or `closed` when it ended without one or never started.
template <class T, class Body>
Result<Started<T>> start_answering(Body body, const std::string & closed) {
    std::promise<Result<T>> reply;
    auto answer = reply.get_future();
    std::thread thread;
    try {
        thread = std::thread(std::move(body), std::move(reply));
    } catch (const std::system_error & e) {
        return fail(Error::os(e.code()).context(closed));
    }
    auto value = await_reply(answer, closed);
    if (!value) {
        thread.detach();
        return failure(value);
    }
    return Started<T>{std::move(*value), std::move(thread)};
}

}  // namespace orvel
