/*
 * Works out host thread counts and runs work on that many threads. parallel_for_all sits on
 * run_on_threads and lets its workers draw indices from one atomic counter, so a slow item does
 * not hold up the rest. configure_sched_n_threads starts no threads; it hands a count to the
 * scheduler's back ends.
 */
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace transcribe {

namespace {

int hardware_threads() {
    // May return 0 when the count is unknown, which becomes 1.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 1 ? static_cast<int>(hw) : 1;
}

}  // namespace

int default_n_threads(int requested) {
    const int hardware = hardware_threads();
    return requested > 0 && requested < hardware ? requested : hardware;
}

FrontEnds shared_threads(int session_threads, int count) {
    const int threads = session_threads >= 1 ? session_threads : default_n_threads(8);
    // 8 threads and 3 utterances give 3 workers of 2 threads; 20 utterances give 8 workers of 1. A
    // count of 0 still gives one worker, which keeps the division below defined.
    const int workers = std::max(std::min(threads, count), 1);
    return {workers, std::max(threads / workers, 1)};
}

void run_on_threads(int n, const std::function<void(int)> & body) {
    // Zero or negative n still runs body(0) once.
    if (n <= 1) {
        body(0);
        return;
    }
    // One slot per worker, so storing an exception needs no lock.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    auto worker = [&](int i) {
        // An exception leaving a std::thread's function would terminate the process.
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
    // Must come before any rethrow: destroying a joinable std::thread terminates the process.
    for (std::thread & t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr & e : errors)
        if (e) std::rethrow_exception(e);
}

bool parallel_for_all(int n, int threads, const std::function<bool(int)> & fn) {
    if (n < 1) return true;
    const int workers = std::min(threads < 1 ? hardware_threads() : threads, n);
    std::atomic<int> next{0};
    std::atomic<bool> all_true{true};
    const auto loop = [&](int) {
        for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            // A false result does not end the loop; the remaining indices still run.
            if (!fn(i)) all_true.store(false);
        }
    };
    if (workers == 1) {
        loop(0);
    } else {
        run_on_threads(workers, loop);
    }
    return all_true.load();
}

int configure_sched_n_threads(ggml_backend_sched_t sched, int requested) {
    const int count = requested < 1 ? std::min(hardware_threads(), 8) : requested;
    if (sched == nullptr) return count;
    using SetThreads = void (*)(ggml_backend_t, int);
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
        // The setter is looked up by name, and a back end without it keeps its own thread count.
        void * proc = reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
        if (proc != nullptr) reinterpret_cast<SetThreads>(proc)(backend, count);
    }
    return count;
}

}  // namespace transcribe
