/*
 * Finds the smallest accepted sample count by doubling an upper bound until the rule holds, then
 * halving the gap between the last failure and that bound.
 */
#include "blocks/clip_length.h"

#include <climits>

namespace transcribe {

int32_t shortest_input(const std::function<bool(int64_t)> & fits) {
    // If counts from 5 up fit, hi runs 1, 2, 4, 8 and the search covers 5 to 8.
    int64_t hi = 1;
    while (hi < INT32_MAX && !fits(hi)) hi = hi * 2 < INT32_MAX ? hi * 2 : INT32_MAX;
    if (!fits(hi)) return 1;
    int64_t lo = hi / 2 + 1;  // hi / 2 failed, or hi is 1
    if (hi == 1) return 1;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (fits(mid)) hi = mid;
        else lo = mid + 1;
    }
    return static_cast<int32_t>(hi);
}

}  // namespace transcribe
