/*
 * Computes a matrix product with a transposed right factor through CBLAS.
 */
#include "blas.h"

#include <cblas.h>

namespace transcribe::blas {

void sgemm_abt(int m, int n, int k, const float * a, const float * b, float * c) {
    // Rows are packed without gaps; beta 0 overwrites c, whatever it held.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, n);
}

}  // namespace transcribe::blas
