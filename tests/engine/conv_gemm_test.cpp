// The tiled convolution node against a plain double-precision loop over a
// table of shapes (tile and thread bands that split images, strides that
// step past the padding, pointwise kernels that skip the patch layout), and
// its refusals; the depthwise kind too.
#include "blocks/conv_gemm.h"
#include "graph_kit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvel::test::Ggml;
using orvel::test::Leaf;
using orvel::test::Vec;
using transcribe::conv_gemm::Geometry;
using transcribe::elementwise::Then;

// One row of the table: input size, kernel size, geometry and activation, from which the test
// builds both the node and its expected values. w, h, c and n follow ggml's order, fastest
// dimension first.
struct Case {
    const char * name;
    bool depthwise;  // then oc == c
    int w, h, c, n, oc, kw, kh;
    Geometry g;
    Then then;
    bool bias;
    ggml_type kernel_type;
    int threads;
};

// Computes each output value directly from its definition, in double precision and with no tiling
// or threads. Values are pushed with ox innermost, then oy, o and n, which is the order ggml
// stores them in, so the result compares element by element with the node's output.
Vec reference(const Case & k, const Leaf & x, const Leaf & w, const Vec * bias, int ow, int oh) {
    Vec y;
    for (int n = 0; n < k.n; ++n)
        for (int o = 0; o < k.oc; ++o)
            for (int oy = 0; oy < oh; ++oy)
                for (int ox = 0; ox < ow; ++ox) {
                    double s = bias != nullptr ? (*bias)[static_cast<size_t>(o)] : 0.0;
                    // A depthwise kernel holds one plane per output channel, so the tc loop runs
                    // once and ci below follows o instead.
                    const int taps_c = k.depthwise ? 1 : k.c;
                    for (int tc = 0; tc < taps_c; ++tc)
                        for (int ky = 0; ky < k.kh; ++ky)
                            for (int kx = 0; kx < k.kw; ++kx) {
                                const int ci = k.depthwise ? o : tc;
                                // Only the top padding shifts the window; p1_end matters through
                                // oh alone. With p1_begin 2 and stride 1, output row 0 covers
                                // input rows -2 to 0, so nothing later than its own row is read.
                                const int ix = ox * k.g.s0 + kx - k.g.p0, iy = oy * k.g.s1 + ky - k.g.p1_begin;
                                // Skipping a tap outside the image is the same as padding with
                                // zeros.
                                if (ix < 0 || ix >= k.w || iy < 0 || iy >= k.h) continue;
                                s += w.v[static_cast<size_t>(((o * taps_c + tc) * k.kh + ky) * k.kw + kx)] *
                                     x.v[static_cast<size_t>(((n * k.c + ci) * k.h + iy) * k.w + ix)];
                            }
                    // The activation comes after the bias, which s started from. Silu is s times
                    // the sigmoid of s: 1 gives about 0.731.
                    y.push_back(k.then == Then::Silu ? s / (1.0 + std::exp(-s)) : s);
                }
    return y;
}

TEST(ConvGemm, MatchesTheDoubleLoop) {
    // The geometry lists s0, s1, p0, p1_begin, p1_end. In "strides past the padding" the output is
    // 2 by 5, and its last row starts at input row 8 of a 7-row image, so it sees padding only and
    // must be 0.
    const Case cases[] = {
        {"causal 3x3, one channel", false, 16, 9, 1, 1, 5, 3, 3, {1, 1, 1, 2, 0}, Then::Silu, true, GGML_TYPE_F16, 2},
        {"halving 3x3, odd sizes", false, 15, 11, 3, 1, 4, 3, 3, {2, 2, 0, 1, 1}, Then::Silu, true, GGML_TYPE_F32, 3},
        {"strides past the padding", false, 4, 7, 2, 1, 3, 3, 2, {3, 2, 2, 0, 3}, Then::Nothing, false, GGML_TYPE_F32, 2},
        {"pointwise, two images", false, 5, 6, 6, 2, 7, 1, 1, {}, Then::Nothing, true, GGML_TYPE_F16, 3},
        {"pointwise, strided", false, 9, 8, 4, 1, 3, 1, 1, {2, 1, 0, 0, 0}, Then::Silu, false, GGML_TYPE_F32, 1},
        // 144 taps over 64 columns: tiles of 14 rows, bands that cut them.
        {"several tiles per band", false, 64, 61, 16, 2, 8, 3, 3, {1, 1, 1, 1, 1}, Then::Silu, true, GGML_TYPE_F16, 5},
        {"depthwise, causal", true, 15, 13, 6, 2, 6, 3, 3, {1, 1, 1, 2, 0}, Then::Nothing, true, GGML_TYPE_F16, 3},
        {"depthwise, halving", true, 9, 10, 3, 1, 3, 3, 3, {2, 2, 1, 1, 1}, Then::Silu, false, GGML_TYPE_F32, 2},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Ggml g;
        const Leaf x = g.random({k.w, k.h, k.c, k.n}, 1.0);
        const Leaf w = g.random({k.kw, k.kh, k.depthwise ? 1 : k.c, k.oc}, 0.5, k.kernel_type);
        const Leaf b = g.random({k.oc}, 0.5);
        ggml_tensor * y = (k.depthwise ? transcribe::conv_gemm::conv_2d_depthwise : transcribe::conv_gemm::conv_2d)(
            g.ctx(), w, x, k.bias ? b.t : nullptr, k.g, k.then);
        // A null node ends the whole test here, since the checks below dereference y.
        ASSERT_NE(y, nullptr);
        // p0 pads both sides, while top and bottom are separate. The division drops a partial
        // step: width 15, kernel 3, stride 2 and no side padding give 7.
        const int ow = (k.w + 2 * k.g.p0 - k.kw) / k.g.s0 + 1, oh = (k.h + k.g.p1_begin + k.g.p1_end - k.kh) / k.g.s1 + 1;
        EXPECT_EQ(y->ne[0], ow);
        EXPECT_EQ(y->ne[1], oh);
        EXPECT_EQ(y->ne[2], k.oc);
        EXPECT_EQ(y->ne[3], k.n);
        const std::vector<float> got = g.compute(y, k.threads);
        // The bound is tighter than half-precision rounding, up to about 1.2e-4 for weights
        // between 0.25 and 0.5, so w.v has to hold the weights as the F16 tensor stores them.
        EXPECT_LT(orvel::test::max_diff(got, reference(k, x, w, k.bias ? &b.v : nullptr, ow, oh)), 1e-5);
    }
}

TEST(ConvGemm, RefusesShapesThatDisagree) {
    Ggml g;
    const Leaf x = g.random({8, 8, 3, 1}, 1.0);
    const Leaf w = g.random({3, 3, 2, 4}, 0.5);  // two input channels for three
    const Leaf w3 = g.random({3, 3, 3, 4}, 0.5);
    const Leaf short_bias = g.random({3}, 0.5);
    EXPECT_EQ(transcribe::conv_gemm::conv_2d(g.ctx(), w, x, nullptr, {}, Then::Nothing), nullptr);
    // Three bias values for four output channels.
    EXPECT_EQ(transcribe::conv_gemm::conv_2d(g.ctx(), w3, x, short_bias, {}, Then::Nothing), nullptr);
    // A zero stride would divide by zero in the output size.
    EXPECT_EQ(transcribe::conv_gemm::conv_2d(g.ctx(), w3, x, nullptr, {0, 1, 0, 0, 0}, Then::Nothing), nullptr);
    // The kernel still fits here and would give 306 rows; the amount of padding itself is refused.
    EXPECT_EQ(transcribe::conv_gemm::conv_2d(g.ctx(), w3, x, nullptr, {1, 1, 0, 0, 300}, Then::Nothing), nullptr);
    const Leaf tall = g.random({3, 9, 3, 4}, 0.5);  // taller than the padded input
    EXPECT_EQ(transcribe::conv_gemm::conv_2d(g.ctx(), tall, x, nullptr, {}, Then::Nothing), nullptr);
    const Leaf dw4 = g.random({3, 3, 1, 4}, 0.5);  // a depthwise kernel for four channels
    EXPECT_EQ(transcribe::conv_gemm::conv_2d_depthwise(g.ctx(), dw4, x, nullptr, {}, Then::Nothing), nullptr);
    // Three planes per output, where a depthwise kernel has one.
    EXPECT_EQ(transcribe::conv_gemm::conv_2d_depthwise(g.ctx(), w3, x, nullptr, {}, Then::Nothing), nullptr);
}

}  // namespace
