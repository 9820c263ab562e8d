// Host-side worker threads: the thread-count rules, the one runner that
// starts workers (so no thread outlives the call that started it) and the
// parallel loop over indices built on it.
#pragma once

#include "base/internal.h"

#include <ggml-backend.h>

#include <functional>

namespace transcribe {

// The request when it is above 0 and below the hardware thread count,
// otherwise the hardware count (at least 1).
int default_n_threads(int requested);

// Runs body(i) for i in 1..n-1 on new threads and body(0) on the caller.
// Each worker's exception is kept; after every join the first one in index
// order is rethrown. A failed thread start stops further starts, skips
// body(0), joins what was started and rethrows the start failure.
void run_on_threads(int n, const std::function<void(int)> & body);

// Calls fn(i) once for every i in 0..n-1 on min(threads, n) workers (threads
// below 1: the hardware count). True when every call returned true. A worker
// whose call throws stops while the others go on; the first exception in
// worker order is rethrown once all have joined.
bool parallel_for_all(int n, int threads, const std::function<bool(int)> & fn);

// How many workers of a batch's host work (its front ends) run at once, and
// the threads each takes.
struct FrontEnds {
    int workers;  // below 1: the hardware's threads
    int threads;
};

// The session's threads (default_n_threads(8) when it names none) split
// evenly between as many workers as there are utterances, at most one each.
FrontEnds shared_threads(int session_threads, int count);

// Sets the thread count of every back end of the scheduler that offers one
// (a request below 1: the hardware count, at most 8); returns the count used.
int configure_sched_n_threads(ggml_backend_sched_t sched, int requested);

}  // namespace transcribe
