/*
 * Checks the streaming resampler against known sizes, against itself and against a slow direct
 * formula. An output can be computed only once the input half a filter width to its right has
 * arrived, so each call to process returns what is ready and holds the rest back. The tests
 * therefore count outputs exactly, split one stream into random blocks, and compare the values
 * with a reference that sees the whole stream at once.
 */
#include "core/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using orvel::Resampler;

// A fixed seed makes the samples repeatable, so a failure can be reproduced.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

// The interpolation formula evaluated directly on the whole stream, output i
// lying on input i * ratio; input before the stream's start counts as zero.
std::vector<double> reference(const std::vector<float> & x, double in_rate, double out_rate) {
    const double ratio = in_rate / out_rate;
    // When the rate falls, the cutoff shrinks with it: 48000 to 16000 gives 0.92 / 3 = 0.30667,
    // and the half-width becomes 16 / 0.30667 rounded up, which is 53.
    const double cutoff = in_rate == out_rate ? 1.0 : 0.92 / std::max(ratio, 1.0);
    const double hw = std::ceil(16.0 / cutoff);
    std::vector<double> out;
    for (std::size_t i = 0;; ++i) {
        const double t = static_cast<double>(i) * ratio;
        // Stops at the first output whose right-hand neighbours are not all present. This also
        // keeps the index k inside x.
        if (t + hw >= static_cast<double>(x.size())) break;
        double sum = 0.0;
        for (double k = std::max(std::ceil(t - hw), -hw); k <= std::floor(t + hw); k += 1.0) {
            if (k < 0) continue;
            const double d = k - t;
            const double a = std::numbers::pi * cutoff * d;
            // At the centre the quotient would be 0 / 0, so its limit of 1 is used.
            const double s = std::abs(cutoff * d) < 1e-9 ? 1.0 : std::sin(a) / a;
            // The raised cosine falls from 1 at the centre to 0 at the half-width, and the cutoff
            // factor keeps the overall gain near one.
            sum += (0.5 + 0.5 * std::cos(std::numbers::pi * d / hw)) * cutoff * x[static_cast<std::size_t>(k)] * s;
        }
        out.push_back(sum);
    }
    return out;
}

TEST(Resampler, ParametersFollowTheRates) {
    const Resampler down(48000, 16000);
    EXPECT_EQ(down.ratio(), 3.0);
    EXPECT_NEAR(down.cutoff(), 0.30667, 1e-5);
    EXPECT_EQ(down.half_width(), 53u);
    const Resampler up(44100, 48000);
    EXPECT_DOUBLE_EQ(up.cutoff(), 0.92);
    EXPECT_EQ(up.half_width(), 18u);
    EXPECT_THROW(Resampler(0, 16000), std::invalid_argument);
    EXPECT_THROW(Resampler(16000, 0), std::invalid_argument);
}

TEST(Resampler, EqualRatesPassThroughWithoutDelay) {
    Resampler same(16000, 16000);
    const auto x = noise(1000, 1);
    EXPECT_EQ(same.process(x), x);
    EXPECT_TRUE(same.process({}).empty());
}

// Output i lies on input 3 * i and needs 3 * i + 53 < 48000, so i runs from 0 to 15982. After
// twice the input the total is 31983, which leaves 16000 for the second call.
TEST(Resampler, FirstSecondAt48kHzGives15983Samples) {
    Resampler r(48000, 16000);
    const auto x = noise(48000, 2);
    EXPECT_EQ(r.process(x).size(), 15983u);
    EXPECT_TRUE(r.process({}).empty());  // an empty block changes nothing
    // The held-back samples follow once their right-hand neighbours arrive.
    EXPECT_EQ(r.process(std::vector<float>(48000, 0.0f)).size(), 16000u);
}

// Exact equality holds only if neither the positions nor the sums depend on where the blocks are
// cut.
TEST(Resampler, BlocksOfAnySizeGiveTheWholeStreamBitForBit) {
    for (auto [in, out] : {std::pair{48000u, 16000u}, {44100u, 48000u}, {16000u, 48000u}, {22050u, 16000u}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        const auto x = noise(30011, in);
        Resampler whole(in, out);
        const auto expected = whole.process(x);

        Resampler pieces(in, out);
        std::mt19937 rng(7);
        // Includes empty blocks and blocks shorter than the half-width.
        std::uniform_int_distribution<std::size_t> size(0, 700);
        std::vector<float> got;
        for (std::size_t at = 0; at < x.size();) {
            const std::size_t n = std::min(size(rng), x.size() - at);
            const auto part = pieces.process(std::span(x).subspan(at, n));
            got.insert(got.end(), part.begin(), part.end());
            at += n;
        }
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    }
}

TEST(Resampler, AgreesWithTheFormulaEvaluatedDirectly) {
    for (auto [in, out] : {std::pair{48000u, 16000u}, {44100u, 48000u}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        const auto x = noise(6000, 3);
        Resampler r(in, out);
        std::vector<float> got;
        for (std::size_t at = 0; at < x.size(); at += 1000) {
            const auto part = r.process(std::span(x).subspan(at, 1000));
            got.insert(got.end(), part.begin(), part.end());
        }
        const auto expected = reference(x, in, out);
        ASSERT_EQ(got.size(), expected.size());
        // The tolerance covers the float output being compared with a sum in double.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6) << i;
    }
}

TEST(Resampler, ConstantInputStaysNearOne) {
    Resampler r(48000, 16000);
    const auto y = r.process(std::vector<float>(4800, 1.0f));
    ASSERT_GT(y.size(), 100u);
    // Output 18 lies on input 54, the first whose 53 left-hand neighbours are all real. Earlier
    // outputs also take in the zeros before the stream and come out different.
    for (std::size_t i = 18; i < y.size(); ++i) EXPECT_NEAR(y[i], 1.0f, 0.02f) << i;
}

// Each block of 441 inputs stands for exactly 480 outputs, so a small position error per block
// would add up over 1000 blocks and leave the tolerance of 2.
TEST(Resampler, LongStreamHoldsBackOnlyTheLastHalfWidth) {
    Resampler r(44100, 48000);
    const std::vector<float> x(441, 0.25f);
    std::size_t total = 0;
    for (int i = 0; i < 1000; ++i) total += r.process(x).size();
    // 441,000 inputs: all but the last half-width have come out as 480,000 outputs.
    EXPECT_NEAR(static_cast<double>(total), 480000.0 - 18 * 48000.0 / 44100.0, 2.0);
}

}  // namespace
