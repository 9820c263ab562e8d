/*
 * Settles a thread count and runs a callable once per index, with index 0 on the calling thread.
 */
#include "threads.h"

#include <exception>
#include <thread>
#include <vector>

namespace transcribe {

int default_n_threads(int requested) {
    const unsigned hw = std::thread::hardware_concurrency();
    // An unknown count is reported as 0 and taken as 1. With 8 hardware threads, a request of 4
    // gives 4, while 0 or 16 gives 8.
    const int hardware = hw > 1 ? static_cast<int>(hw) : 1;
    return requested > 0 && requested < hardware ? requested : hardware;
}

void run_on_threads(int n, const std::function<void(int)> & body) {
    if (n <= 1) {
        body(0);
        return;
    }
    // One slot per index needs no lock; the lowest failing index is rethrown.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    auto worker = [&](int i) {
        try {
            body(i);
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n - 1));
    std::exception_ptr start_error;
    for (int i = 1; i < n; ++i) {
        try {
            threads.emplace_back(worker, i);
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) worker(0);
    // Threads already started are joined even after a failed start, since destroying a joinable
    // std::thread terminates the process.
    for (std::thread & t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr & e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace transcribe
