// Host-side worker threads: the thread-count rule and the one runner that
// starts workers, so no thread outlives the call that started it.
#pragma once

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

}  // namespace transcribe
