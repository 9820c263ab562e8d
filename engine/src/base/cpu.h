// What this CPU can run, asked once per process: the kernels with an
// AVX-512 path choose it at run time, so one build serves every x86-64.
#pragma once

namespace transcribe {

inline bool avx512f_supported() {
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
}

}  // namespace transcribe
