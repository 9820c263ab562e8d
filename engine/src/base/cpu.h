// What this CPU can run, asked once per process: the kernels with AVX2 and
// AVX-512 paths choose them at run time, so one build serves every x86-64-v3.
//
// TRANSCRIBE_KERNELS caps the choice ("avx2", "avxvnni" or "portable"), so
// that tests and benchmarks run the narrower paths on a wider machine.
#pragma once

#include "base/env.h"

#include <cpuid.h>

#include <cstring>

namespace transcribe {

// Ordered narrowest first: a cap allows its level and those below it.
enum class CpuLevel { Portable, Avx2, AvxVnni, Avx512 };

inline CpuLevel kernel_cap() {
    static const CpuLevel cap = [] {
        const char * asked = env::str("TRANSCRIBE_KERNELS");
        if (asked == nullptr) return CpuLevel::Avx512;
        if (std::strcmp(asked, "portable") == 0) return CpuLevel::Portable;
        if (std::strcmp(asked, "avx2") == 0) return CpuLevel::Avx2;
        if (std::strcmp(asked, "avxvnni") == 0) return CpuLevel::AvxVnni;
        return CpuLevel::Avx512;
    }();
    return cap;
}

inline bool avx2_supported() {
    static const bool supported = kernel_cap() >= CpuLevel::Avx2 && __builtin_cpu_supports("avx2") &&
                                  __builtin_cpu_supports("fma");
    return supported;
}

// Asked of cpuid itself (leaf 7, sub-leaf 1, EAX bit 4): not every compiler's
// __builtin_cpu_supports knows the feature. The OS's saving of ymm state is
// what the AVX2 check already asked.
inline bool avxvnni_supported() {
    static const bool supported = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return kernel_cap() >= CpuLevel::AvxVnni && avx2_supported() && __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0 &&
               (a >> 4 & 1u) != 0;
    }();
    return supported;
}

inline bool avx512f_supported() {
    static const bool supported = kernel_cap() >= CpuLevel::Avx512 && __builtin_cpu_supports("avx512f");
    return supported;
}

}  // namespace transcribe
