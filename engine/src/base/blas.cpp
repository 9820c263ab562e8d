#include "base/blas.h"

#include <cblas.h>

#include <algorithm>
#include <cstddef>

namespace transcribe::blas {

namespace {

// Products run on the calling thread: the engine already spreads its work over frames on
// threads of its own, and OpenBLAS's pool would only add hand-offs that ThreadSanitizer
// cannot see and that concurrent sessions queue behind.
void on_calling_thread() {
    static const bool once = (openblas_set_num_threads(1), true);
    (void)once;
}

}  // namespace

void sgemm_abt(int m, int n, int k, const float * a, const float * b, float * c) {
    if (m <= 0 || n <= 0) return;
    on_calling_thread();
    if (k <= 0) {
        std::fill(c, c + static_cast<size_t>(m) * static_cast<size_t>(n), 0.0f);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, n);
}

void sgemm_ab(int m, int n, int k, const float * a, const float * b, int ldb, float * c, int ldc) {
    if (m <= 0 || n <= 0 || k <= 0) return;
    on_calling_thread();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, k, b, ldb, 0.0f, c, ldc);
}

void sgemv_acc(int m, int n, const float * a, const float * x, float * y) {
    if (m <= 0 || n <= 0) return;
    on_calling_thread();
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, n, 1.0f, a, n, x, 1, 1.0f, y, 1);
}

}  // namespace transcribe::blas
