// Single-precision matrix products over OpenBLAS.
#pragma once

namespace transcribe::blas {

// Row-major C[m x n] = A[m x k] * B^T, with B stored as n rows of k values.
void sgemm_abt(int m, int n, int k, const float * a, const float * b, float * c);

}  // namespace transcribe::blas
