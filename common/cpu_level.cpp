#include "common/cpu_level.h"

#include <cpuid.h>

namespace orvel {

namespace {

// Not every compiler's feature check knows F16C; its bit is asked directly. It needs the wide
// registers that the AVX check already finds the system saving.
bool has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

}  // namespace

std::string missing_cpu_features() {
    // The compiler's checks also ask the system whether it saves the wide registers, without
    // which AVX faults like a missing feature.
    struct Feature {
        bool present;
        const char * name;
    };
    const Feature features[] = {
        {__builtin_cpu_supports("sse4.2") != 0, "SSE4.2"}, {__builtin_cpu_supports("avx") != 0, "AVX"},
        {__builtin_cpu_supports("avx2") != 0, "AVX2"},     {__builtin_cpu_supports("fma") != 0, "FMA"},
        {has_f16c(), "F16C"},                               {__builtin_cpu_supports("bmi2") != 0, "BMI2"},
    };
    std::string missing;
    for (const Feature & f : features) {
        if (f.present) continue;
        if (!missing.empty()) missing += ", ";
        missing += f.name;
    }
    return missing;
}

}  // namespace orvel
