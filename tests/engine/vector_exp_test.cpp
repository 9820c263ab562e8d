// The vector exps against the library's over the whole float range they
// serve: the bounds, the underflow into subnormals and zero, the overflow.
#include "base/cpu.h"
#include "base/vector_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

[[gnu::target("avx2,fma")]] std::vector<float> exp_on_avx2(const std::vector<float> & x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i += 8) _mm256_storeu_ps(y.data() + i, transcribe::exp_avx2(_mm256_loadu_ps(x.data() + i)));
    return y;
}

[[gnu::target("avx512f")]] std::vector<float> exp_on_avx512(const std::vector<float> & x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i += 16)
        _mm512_storeu_ps(y.data() + i, transcribe::exp_avx512(_mm512_loadu_ps(x.data() + i)));
    return y;
}

TEST(VectorExp, MatchesTheLibraryWithinTwoUlpsAndUnderflowsAndOverflowsAlike) {
    std::vector<float> x;
    for (float v = -110.0f; v <= 95.0f; v += 0.0137f) x.push_back(v);
    for (float v : {0.0f, -0.0f, -87.3f, -103.97f, -104.0f, 88.72f, 89.0f, -1e30f, 1e30f,
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()})
        x.push_back(v);
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    x.resize((x.size() + 15) / 16 * 16, 1.0f);
    for (int kernel = 0; kernel < 2; ++kernel) {
        if (kernel == 0 ? !transcribe::avx2_supported() : !transcribe::avx512f_supported()) continue;
        SCOPED_TRACE(kernel == 0 ? "avx2" : "avx512");
        const std::vector<float> y = kernel == 0 ? exp_on_avx2(x) : exp_on_avx512(x);
        for (size_t i = 0; i < x.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "x " << x[i]);
            const float want = std::exp(std::fmax(x[i], -104.0f));
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan(y[i]));
            } else if (std::isinf(want)) {
                EXPECT_EQ(y[i], want);
            } else if (want < std::numeric_limits<float>::min()) {  // a subnormal: within a few of its steps
                EXPECT_NEAR(y[i], want, 4 * std::numeric_limits<float>::denorm_min());
            } else {
                EXPECT_NEAR(y[i], want, 2 * std::numeric_limits<float>::epsilon() * want);
            }
        }
    }
}

}  // namespace
