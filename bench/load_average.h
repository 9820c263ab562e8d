// The machine's one-minute load average, printed beside a benchmark's figures:
// on a shared machine they mean little without it.
#pragma once

#include <cmath>
#include <cstdlib>

namespace orvel::bench {

inline double load_average() {
    double load[3] = {};
    return getloadavg(load, 3) > 0 ? load[0] : NAN;
}

}  // namespace orvel::bench
