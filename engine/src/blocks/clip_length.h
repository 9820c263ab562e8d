// A clip's length: in milliseconds, and the fewest samples a family's run
// accepts, found from its own length rules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe {

// n samples at the rate in milliseconds, rounded down; 0 without a rate.
inline int64_t clip_ms(int64_t n, int32_t sample_rate) { return sample_rate > 0 ? n * 1000 / sample_rate : 0; }

// Records' times held within the clip's end_ms: an end past it comes back to
// it, and the start with it.
template <class Timed>
void keep_within(std::vector<Timed> & records, int64_t end_ms) {
    for (Timed & r : records) {
        r.t1_ms = std::min(r.t1_ms, end_ms);
        r.t0_ms = std::min(r.t0_ms, r.t1_ms);
    }
}

// The smallest sample count from 1 up for which `fits` holds, for a rule that
// keeps holding once it does; 1 when no count up to INT32_MAX fits, which
// leaves the run to say what is wrong.
int32_t shortest_input(const std::function<bool(int64_t)> & fits);

}  // namespace transcribe
