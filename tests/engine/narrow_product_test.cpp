// The few-row product against a double-precision product on awkward shapes
// (outputs past a whole vector, tiles of fewer rows than eight), and its vector
// kernels bit for bit against the portable one.
#include "base/narrow_product.h"
#include "random_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using transcribe::NarrowKernel;
using transcribe::NarrowMatrix;

TEST(NarrowProduct, MatchesADoubleProductAndTheKernelsAgree) {
    struct Shape {
        int64_t n, k, m;
    };
    // n outputs, depth k, m rows: one value; outputs just past one, three
    // and four vectors; 1 to 17 rows; the decoder's joint.
    const Shape shapes[] = {{1, 1, 1}, {7, 20, 3}, {17, 5, 9}, {48, 33, 8}, {65, 64, 17}, {1025, 320, 32}};
    for (const Shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << "n=" << s.n << " k=" << s.k << " m=" << s.m);
        const std::vector<float> w = random_values(static_cast<size_t>(s.n * s.k), 3);
        const std::vector<float> x = random_values(static_cast<size_t>(s.m * s.k), 5);
        const NarrowMatrix packed = NarrowMatrix::from_rows(w.data(), s.n, s.k);
        std::vector<float> portable(static_cast<size_t>(s.m * s.n), -1.0f);
        transcribe::narrow_product(packed, x.data(), s.m, portable.data(), NarrowKernel::Portable);
        for (int64_t r = 0; r < s.m; ++r)
            for (int64_t c = 0; c < s.n; ++c) {
                double want = 0.0;
                for (int64_t d = 0; d < s.k; ++d) want += double(x[r * s.k + d]) * w[c * s.k + d];
                ASSERT_NEAR(portable[static_cast<size_t>(r * s.n + c)], want, 1e-5 * std::sqrt(double(s.k)))
                    << "row " << r << " output " << c;
            }
        for (NarrowKernel kernel : {NarrowKernel::Avx2, NarrowKernel::Avx512}) {
            if (!(kernel == NarrowKernel::Avx2 ? transcribe::avx2_supported() : transcribe::avx512f_supported())) continue;
            SCOPED_TRACE(kernel == NarrowKernel::Avx2 ? "avx2" : "avx512");
            // One spare value past the end: the masked stores must not write it.
            std::vector<float> vector(static_cast<size_t>(s.m * s.n) + 1, -1.0f);
            transcribe::narrow_product(packed, x.data(), s.m, vector.data(), kernel);
            EXPECT_EQ(vector.back(), -1.0f);
            vector.pop_back();
            EXPECT_EQ(vector, portable);
        }
    }
}

}  // namespace
