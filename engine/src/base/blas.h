// Single-precision matrix products over OpenBLAS.
#pragma once

#include "base/internal.h"

namespace transcribe::blas {

// Row-major C[m x n] = A[m x k] * B^T, with B stored as n rows of k values.
void sgemm_abt(int m, int n, int k, const float * a, const float * b, float * c);

// Row-major C[m x n] = A[m x k] * B[k x n], the rows of B ldb floats apart and
// those of C ldc apart (blocks of wider matrices); k >= 1.
void sgemm_ab(int m, int n, int k, const float * a, const float * b, int ldb, float * c, int ldc);

// Row-major y[m] += A[m x n] * x[n].
void sgemv_acc(int m, int n, const float * a, const float * x, float * y);

}  // namespace transcribe::blas
