// Reproducible values uniform in [-1, 1) from a 64-bit linear congruential
// sequence, for kernel tests that compare two products on the same inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<float> random_values(size_t count, uint64_t seed) {
    std::vector<float> v(count);
    for (float & x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
    return v;
}
