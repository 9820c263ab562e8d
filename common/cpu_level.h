// The instruction-set level the build needs of the CPU it runs on. ggml's CPU code is
// compiled for x86-64-v3 (AVX2, FMA, F16C, BMI2) and would end the process on an older CPU
// with an illegal instruction; this unit is compiled for plain x86-64, so it can say so first.
#pragma once

#include <string>

namespace orvel {

// The needed features this CPU lacks, as "AVX2, FMA"; empty when it has them all.
std::string missing_cpu_features();

}  // namespace orvel
