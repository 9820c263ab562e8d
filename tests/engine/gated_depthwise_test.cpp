// The gated depthwise convolution against a plain double-precision loop: its
// two host kernels over a table of shapes (channels not a whole block, time
// shorter than the kernel, gate rows of a wider tensor), its graph node on
// several threads with an F16 kernel, and its refusals.
#include "base/cpu.h"
#include "blocks/gated_depthwise.h"
#include "graph_kit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvel::test::Ggml;
using orvel::test::Leaf;
using orvel::test::Vec;
using transcribe::elementwise::Then;
namespace gd = transcribe::gated_depthwise;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// a [dim, t] and gate [dim, t] at their row strides, w [dim][k], shift [dim].
Vec reference(const Vec & a, const Vec & w, const Vec & shift, const Vec & gate, int64_t dim, int64_t t, int64_t k,
              int64_t a_stride, int64_t stride, Then then) {
    // The output is dense, dim values a row, whatever the strides of the inputs. Strides count
    // values, not bytes.
    Vec y(static_cast<size_t>(dim * t));
    const int64_t pad = (k - 1) / 2;
    for (int64_t c = 0; c < dim; ++c)
        for (int64_t i = 0; i < t; ++i) {
            double z = shift[static_cast<size_t>(c)];
            for (int64_t j = 0; j < k; ++j) {
                // The kernel is centred: with k = 5 the pad is 2, and output i reads inputs i - 2
                // to i + 2. Those before the first or after the last row count as zero and are
                // skipped.
                const int64_t s = i + j - pad;
                if (s >= 0 && s < t) z += w[static_cast<size_t>(c * k + j)] * a[static_cast<size_t>(s * a_stride + c)];
            }
            double v = z * sigmoid(gate[static_cast<size_t>(i * stride + c)]);
            // SiLU is v times sigmoid(v), applied after the gate and not before it.
            if (then == Then::Silu) v *= sigmoid(v);
            y[static_cast<size_t>(i * dim + c)] = v;
        }
    return y;
}

Vec values(size_t n, uint64_t seed, double scale) {
    Vec v(n);
    for (double & x : v) {
        // A linear congruential step that relies on unsigned wraparound. The upper 53 bits divided
        // by 2^53 give a value from 0 to 1, which is then stretched to run from -scale to scale.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Rounded to float, so that the double loop and the float kernels start from identical
        // inputs.
        x = static_cast<float>(scale * (static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0));
    }
    return v;
}

struct Shape {
    int64_t dim, t, k, a_stride, stride;
    Then then;
};

TEST(GatedDepthwise, KernelsMatchTheDoubleLoop) {
    // 37 channels leave five over after vectors of 8 or 16 floats. With t = 2 and k = 5 every
    // output reaches past both ends. Strides of 80 and 96 exceed dim, so a kernel that took rows
    // as dense would read wrong values.
    const Shape shapes[] = {{16, 9, 3, 16, 16, Then::Silu}, {37, 23, 7, 37, 80, Then::Silu},
                            {5, 2, 5, 5, 5, Then::Nothing}, {48, 41, 31, 96, 96, Then::Silu}};
    for (const Shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << "dim " << s.dim << " t " << s.t << " k " << s.k);
        const Vec a = values(static_cast<size_t>(s.a_stride * s.t), 1, 1.0), w = values(static_cast<size_t>(s.dim * s.k), 2, 0.5);
        const Vec shift = values(static_cast<size_t>(s.dim), 3, 0.5);
        const Vec gate = values(static_cast<size_t>(s.stride * s.t), 4, 3.0);
        const std::vector<float> af(a.begin(), a.end()), wf(w.begin(), w.end()), sf(shift.begin(), shift.end()),
            gf(gate.begin(), gate.end());
        const Vec want = reference(a, w, shift, gate, s.dim, s.t, s.k, s.a_stride, s.stride, s.then);
        for (gd::Kernel kernel : {gd::Kernel::Portable, gd::Kernel::Avx2, gd::Kernel::Avx512}) {
            // Running a kernel the processor lacks would end in an illegal instruction. The
            // portable one is never skipped.
            if ((kernel == gd::Kernel::Avx512 && !transcribe::avx512f_supported()) ||
                (kernel == gd::Kernel::Avx2 && !transcribe::avx2_supported()))
                continue;
            // No correct result comes near -7: SiLU stays above -0.3, and in the shape without it
            // the sum is at most 0.5 + 5 x 0.5 = 3 in size. An output that neither band writes
            // therefore fails the comparison.
            std::vector<float> y(want.size(), -7.0f);
            const gd::Rows rows{af.data(), wf.data(), sf.data(), gf.data(), s.dim,   s.t,
                                s.k,       s.a_stride, s.stride, s.then, y.data()};
            // For t = 9 the bands are rows 0 to 2 and 3 to 8. For t = 2 the split is at 0, so the
            // first call gets an empty range and must write nothing.
            gd::compute(rows, 0, s.t / 3, kernel);  // two bands, the first inside the kernel's reach of the start
            gd::compute(rows, s.t / 3, s.t, kernel);
            EXPECT_LT(orvel::test::max_diff(y, want), 1e-5) 
                << (kernel == gd::Kernel::Avx512 ? "avx512" : kernel == gd::Kernel::Avx2 ? "avx2" : "portable");
        }
    }
}

TEST(GatedDepthwise, GraphNodeReadsRowsOfOneTensorAndSumsBiasAndShift) {
    constexpr int64_t dim = 40, t = 19, k = 5;
    Ggml g;
    const Leaf kernel = g.random({k, 1, dim}, 0.5, GGML_TYPE_F16);
    const Leaf bias = g.random({dim}, 0.5), shift = g.random({dim, 1}, 0.5);
    const Leaf both = g.random({2 * dim, t}, 3.0);  // a is the first half of each row, the gate the second
    // Both views keep the parent's row step of 80 floats, or 320 bytes. The gate starts 160 bytes
    // into each row.
    ggml_tensor * a = ggml_view_2d(g.ctx(), both, dim, t, both.t->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(g.ctx(), both, dim, t, both.t->nb[1], static_cast<size_t>(dim) * sizeof(float));
    ggml_tensor * y = gd::build(g.ctx(), a, kernel, bias, shift, gate, Then::Silu);
    ASSERT_NE(y, nullptr);
    const std::vector<float> got = g.compute(y, 3);
    Vec sum(static_cast<size_t>(dim)), gate_rows(static_cast<size_t>(dim * t));
    // reference() takes a single offset per channel, so the two are added beforehand.
    for (size_t c = 0; c < sum.size(); ++c) sum[c] = bias.v[c] + shift.v[c];
    // reference() reads its gate from index 0 of a row, so the second halves are copied out
    // densely: row 1, channel 0 comes from 80 + 40 = 120. The first halves need no copy, only the
    // stride of 80.
    for (int64_t i = 0; i < t; ++i)
        for (int64_t c = 0; c < dim; ++c)
            gate_rows[static_cast<size_t>(i * dim + c)] = both.v[static_cast<size_t>(i * 2 * dim + dim + c)];
    EXPECT_LT(orvel::test::max_diff(got, reference(both.v, kernel.v, sum, gate_rows, dim, t, k, 2 * dim, dim, Then::Silu)),
              1e-5);

    // Four taps have no middle one, and 39 kernel rows don't cover 40 channels. These and a
    // missing bias must give a null node instead of an abort.
    const Leaf even = g.random({4, 1, dim}, 0.5), narrow = g.random({k, 1, dim - 1}, 0.5);
    EXPECT_EQ(gd::build(g.ctx(), a, even, bias, shift, gate, Then::Silu), nullptr);
    EXPECT_EQ(gd::build(g.ctx(), a, narrow, bias, shift, gate, Then::Silu), nullptr);
    EXPECT_EQ(gd::build(g.ctx(), a, kernel, nullptr, shift, gate, Then::Silu), nullptr);
}

}  // namespace
