// Products of a few activation rows (one to a few dozen) with a fixed weight
// matrix, as the host decoders make them at every step. The weights are kept
// transposed, outputs contiguous, so each depth step is one broadcast of an
// activation against whole vectors of outputs: no horizontal sums, and the
// weights stream once per group of rows.
#pragma once

#include "base/cpu.h"

#include <cstdint>
#include <vector>

namespace transcribe {

enum class NarrowKernel { Portable, Avx2, Avx512 };

struct NarrowMatrix {
    int64_t n = 0;       // outputs (the source's rows)
    int64_t k = 0;       // depth (the source's row length)
    int64_t stride = 0;  // n rounded up to whole vectors
    std::vector<float> columns;  // k rows of `stride`, zero past n

    // From n row-major rows of k values.
    static NarrowMatrix from_rows(const float * rows, int64_t n, int64_t k);
    bool empty() const { return columns.empty(); }
};

// y[r * w.n + c] = sum over d of x[r * w.k + d] * w(c, d), for r < m; the sum
// runs in depth order with one rounding per step, so both kernels give the
// same bits.
void narrow_product(const NarrowMatrix & w, const float * x, int64_t m, float * y,
                    NarrowKernel kernel = avx512f_supported() ? NarrowKernel::Avx512
                                          : avx2_supported()  ? NarrowKernel::Avx2
                                                              : NarrowKernel::Portable);

}  // namespace transcribe
