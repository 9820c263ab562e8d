// The gate a * sigmoid(g) against a double-precision reference, over the row
// layouts its callers read (contiguous, rows of a wider tensor, strided) and
// the gate values where an exp approximation breaks: the ends of the float
// range, infinities and NaN. The layer update with its output norm against
// the same reference, with and without its second term; the scaled mean
// over time and the scaled addition, against the ggml nodes they stand for.
#include "blocks/elementwise.h"
#include "graph_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using orvel::test::Ggml;
using orvel::test::Vec;

enum class Layout { contiguous, wider_rows, strided };

struct GateCase {
    int64_t n, rows;
    Layout layout;
};

// Random gates over [-12, 12] with the hard values at the front of each row.
Vec gate_values(int64_t n, int64_t rows) {
    const double inf = std::numeric_limits<double>::infinity();
    const Vec special = {0.0,    -0.0,  88.0,  -88.0, 89.5, -89.5, 103.0, -103.0, 200.0, -200.0,
                         inf,    -inf,  1e-30, -1e-30, 0.5, -17.0, 30.0,  std::nan(""),
                         1e25,   -1e25, 3e38,  -3e38};
    Vec g(static_cast<size_t>(n * rows));
    uint64_t seed = 99;
    for (size_t i = 0; i < g.size(); ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        g[i] = 24.0 * (static_cast<double>(seed >> 11) / 9007199254740992.0) - 12.0;
    }
    for (int64_t r = 0; r < rows; ++r)
        for (size_t i = 0; i < special.size() && static_cast<int64_t>(i) < n; ++i)
            g[static_cast<size_t>(r * n) + i] = special[(i + static_cast<size_t>(r)) % special.size()];
    return g;
}

TEST(ElementwiseGate, MatchesDoubleReferenceOnEveryLayout) {
    const GateCase cases[] = {
        {1, 3, Layout::contiguous},  {15, 2, Layout::contiguous}, {16, 1, Layout::contiguous},
        {37, 5, Layout::contiguous}, {64, 7, Layout::wider_rows}, {33, 4, Layout::wider_rows},
        {40, 6, Layout::strided},    {5, 9, Layout::strided},
    };
    for (const GateCase & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " rows " << c.rows << " layout " << static_cast<int>(c.layout));
        Ggml g;
        const Vec gv = gate_values(c.n, c.rows);
        const auto a = g.random({c.n, c.rows}, 3.0);
        ggml_tensor * gate = nullptr;
        Vec gate_at(gv.size());  // gate value of element (i, r) at r * n + i
        if (c.layout == Layout::contiguous) {
            gate = g.leaf({c.n, c.rows}, gv);
            gate_at = gv;
        } else if (c.layout == Layout::wider_rows) {
            // the gate is the second half of each row of a [2n, rows] tensor
            Vec wide(static_cast<size_t>(2 * c.n * c.rows), 1.0);
            for (int64_t r = 0; r < c.rows; ++r)
                for (int64_t i = 0; i < c.n; ++i) wide[static_cast<size_t>(r * 2 * c.n + c.n + i)] = gv[static_cast<size_t>(r * c.n + i)];
            const auto w = g.leaf({2 * c.n, c.rows}, wide);
            gate = ggml_view_2d(g.ctx(), w, c.n, c.rows, w.t->nb[1], static_cast<size_t>(c.n) * sizeof(float));
            gate_at = gv;
        } else {
            // the gate is the transpose of a [rows, n] tensor
            const auto t = g.leaf({c.rows, c.n}, gv);
            gate = ggml_transpose(g.ctx(), t);
            for (int64_t r = 0; r < c.rows; ++r)
                for (int64_t i = 0; i < c.n; ++i) gate_at[static_cast<size_t>(r * c.n + i)] = gv[static_cast<size_t>(i * c.rows + r)];
        }
        const std::vector<float> got = g.compute(transcribe::elementwise::gated(g.ctx(), a, gate));
        ASSERT_EQ(got.size(), gate_at.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const double want = a.v[i] / (1.0 + std::exp(-static_cast<double>(static_cast<float>(gate_at[i]))));
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
                continue;
            }
            EXPECT_NEAR(got[i], want, 4.0 * std::abs(want) * std::numeric_limits<float>::epsilon() + 1e-37)
                << "at " << i << ", gate " << gate_at[i];
        }
    }
}

TEST(ElementwiseBlendRmsNorm, MatchesDoubleReference) {
    struct Case {
        int64_t n, rows;
        bool second;
    };
    for (const Case c : {Case{16, 3, true}, Case{37, 7, true}, Case{5, 4, false}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " rows " << c.rows << " second " << c.second);
        Ggml g;
        const auto x = g.random({c.n, c.rows}, 2.0), a = g.random({c.n, c.rows}, 2.0), b = g.random({c.n, c.rows}, 1.0);
        const auto w = g.random({c.n}, 1.5);
        constexpr float kRate = 0.25f, kEps = 1e-6f;
        const std::vector<float> got = g.compute(
            transcribe::elementwise::blend_rms_norm(g.ctx(), x, a, c.second ? b.t : nullptr, w, kRate, kEps), 3);
        Vec want(got.size());
        for (int64_t r = 0; r < c.rows; ++r) {
            double squares = 0.0;
            for (int64_t i = 0; i < c.n; ++i) {
                const size_t at = static_cast<size_t>(r * c.n + i);
                const double v = a.v[at] + (c.second ? b.v[at] : 0.0);
                want[at] = x.v[at] + kRate * (v - x.v[at]);
                squares += want[at] * want[at];
            }
            const double scale = 1.0 / std::sqrt(squares / static_cast<double>(c.n) + kEps);
            for (int64_t i = 0; i < c.n; ++i) want[static_cast<size_t>(r * c.n + i)] *= scale * w.v[static_cast<size_t>(i)];
        }
        EXPECT_LT(orvel::test::max_diff(got, want), 1e-5);
    }
}

// The mean over time of rows read out of a wider tensor, its scale and
// weight taken in the same node: the bits of ggml_scale and ggml_mul after
// the plain mean, and near a double reference.
TEST(ElementwiseTimeMean, ScaledAndWeightedAsSeparateNodesWouldBe) {
    Ggml g;
    const int64_t n = 37, t = 11, wide = 2 * n;
    const auto x = g.random({wide, t}, 3.0);
    const auto w = g.random({n}, 2.0);
    constexpr float kScale = 1.37f;
    ggml_tensor * rows = ggml_view_2d(g.ctx(), x, n, t, x.t->nb[1], 0);
    namespace ew = transcribe::elementwise;
    ggml_tensor * fused = ew::time_mean(g.ctx(), rows, kScale, w);
    ggml_tensor * apart = ggml_mul(g.ctx(), ggml_scale(g.ctx(), ew::time_mean(g.ctx(), rows), kScale), w);
    const std::vector<float> both = g.compute(ggml_concat(g.ctx(), fused, apart, 1), 3);
    Vec want(static_cast<size_t>(n));
    for (int64_t c = 0; c < n; ++c) {
        double sum = 0.0;
        for (int64_t i = 0; i < t; ++i) sum += x.v[static_cast<size_t>(i * wide + c)];
        want[static_cast<size_t>(c)] = sum / t * kScale * w.v[static_cast<size_t>(c)];
    }
    const std::vector<float> got(both.begin(), both.begin() + n), separate(both.begin() + n, both.end());
    EXPECT_EQ(got, separate);
    EXPECT_LT(orvel::test::max_diff(got, want), 1e-5);
}

TEST(ElementwiseAddScaled, TheBitsOfAnAdditionAfterAScale) {
    Ggml g;
    const int64_t n = 45, rows = 6;
    const auto a = g.random({n, rows}, 4.0), b = g.random({2 * n, rows}, 3.0);
    constexpr float kScale = 0.3183f;
    ggml_tensor * b_rows = ggml_view_2d(g.ctx(), b, n, rows, b.t->nb[1], 0);  // rows of a wider tensor
    namespace ew = transcribe::elementwise;
    ggml_tensor * fused = ew::add_scaled(g.ctx(), a, b_rows, kScale);
    ggml_tensor * apart = ggml_add(g.ctx(), a, ggml_scale(g.ctx(), ggml_cont(g.ctx(), b_rows), kScale));
    const std::vector<float> both = g.compute(ggml_concat(g.ctx(), fused, apart, 1), 3);
    const auto half = static_cast<std::ptrdiff_t>(n * rows);
    EXPECT_EQ(std::vector<float>(both.begin(), both.begin() + half), std::vector<float>(both.begin() + half, both.end()));
}

}  // namespace
