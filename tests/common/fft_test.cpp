// The FFT wrapper against a plain DFT in long double, in both precisions.
#include "common/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using orvel::RealFft;

// The seed fixes the sequence, so a failure repeats on the next run, and two calls with the same
// size and seed give the same samples.
template <class T>
std::vector<T> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<T> value(-1, 1);
    std::vector<T> v(n);
    for (T & x : v) x = value(rng);
    return v;
}

// A direct sum of n terms for each bin, slow but simple enough to trust as the reference. Only n /
// 2 + 1 bins are formed, because for real input the remaining ones are complex conjugates of
// these.
template <class T>
std::vector<std::complex<long double>> dft(const std::vector<T> & x) {
    const std::size_t n = x.size();
    std::vector<std::complex<long double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k)
        for (std::size_t j = 0; j < n; ++j) {
            // Taking j * k modulo n keeps the angle within one turn, so no precision is lost on
            // large multiples of pi. With n = 1024, j = 1023 and k = 512 the product 523776 leaves
            // 512, and the angle is -pi.
            const long double angle = -2 * std::numbers::pi_v<long double> * static_cast<long double>(j * k % n) / n;
            out[k] += static_cast<long double>(x[j]) * std::polar(1.0L, angle);
        }
    return out;
}

// Forward against the DFT, and a round trip back to n times the input.
template <class T>
void expect_transforms(double tolerance) {
    // The sizes cover the single sample, an odd length (7 gives 4 bins), powers of two, and 400,
    // which is even but not a power of two.
    for (const std::size_t n : {1, 2, 7, 16, 400, 512, 1024}) {
        RealFft<T> fft(n);
        ASSERT_EQ(fft.bins(), n / 2 + 1);
        const std::vector<T> x = noise<T>(n, static_cast<unsigned>(n));
        std::vector<std::complex<T>> bins(fft.bins());
        fft.forward(x, bins);
        const auto want = dft(x);
        double worst = 0;
        for (std::size_t k = 0; k < bins.size(); ++k)
            worst = std::max(worst, static_cast<double>(std::abs(std::complex<long double>(bins[k]) - want[k])));
        // The allowed error grows with the square root of n: for float at n = 400 it is 1e-5 * 20
        // = 2e-4.
        EXPECT_LT(worst, tolerance * std::sqrt(static_cast<double>(n))) << n;

        const std::vector<std::complex<T>> kept = bins;
        std::vector<T> back(n);
        fft.inverse(bins, back);
        EXPECT_EQ(bins, kept) << "the inverse keeps its input, n = " << n;
        for (std::size_t j = 0; j < n; ++j)
            EXPECT_NEAR(back[j] / static_cast<T>(n), x[j], tolerance) << n << " at " << j;
    }
}

TEST(Fft, FloatMatchesThePlainTransform) { expect_transforms<float>(1e-5); }
TEST(Fft, DoubleMatchesThePlainTransform) { expect_transforms<double>(1e-12); }

// A span one element off the allocator's alignment gives the same bits.
template <class T>
void expect_alignment_free() {
    const std::size_t n = 512;
    RealFft<T> fft(n);
    const std::vector<T> x = noise<T>(n, 3);
    std::vector<T> shifted(n + 1);
    std::copy(x.begin(), x.end(), shifted.begin() + 1);
    std::vector<std::complex<T>> a(fft.bins()), b(fft.bins() + 1);
    fft.forward(x, a);
    // The input starts one T into its buffer and the output one complex value into b, whose spare
    // first element the comparison skips. Equality is exact, so even a difference in rounding
    // would fail.
    fft.forward(std::span<const T>(shifted).subspan(1), std::span(b).subspan(1));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin() + 1));
}

TEST(Fft, ResultsDoNotDependOnBufferAlignment) {
    expect_alignment_free<float>();
    expect_alignment_free<double>();
}

TEST(Fft, RefusesSizesOutsideItsRange) {
    EXPECT_THROW(RealFft<float>(0), std::invalid_argument);
    EXPECT_THROW(RealFft<double>((std::size_t{1} << 30) + 1), std::invalid_argument);
    // Size 8 needs 8 samples and 5 bins. Each call below gets just one span that is an element
    // short, so both arguments are tested in both directions.
    RealFft<double> fft(8);
    std::vector<double> x(8), short_x(7);
    std::vector<std::complex<double>> bins(5), short_bins(4);
    EXPECT_THROW(fft.forward(short_x, bins), std::invalid_argument);
    EXPECT_THROW(fft.forward(x, short_bins), std::invalid_argument);
    EXPECT_THROW(fft.inverse(short_bins, x), std::invalid_argument);
    EXPECT_THROW(fft.inverse(bins, short_x), std::invalid_argument);
}

// Objects of both precisions planned and run on many threads at once give
// what one thread gives.
TEST(FftThreads, PlanAndRunAtOnce) {
    constexpr int kThreads = 8;
    // The transforms are built inside the lambda, so the threads overlap in planning as well as in
    // running.
    auto spectrum = [](std::size_t n) {
        RealFft<float> single(n);
        RealFft<double> twice(n);
        std::vector<std::complex<float>> a(single.bins());
        std::vector<std::complex<double>> b(twice.bins());
        single.forward(noise<float>(n, 5), a);
        twice.forward(noise<double>(n, 5), b);
        return std::pair(a, b);
    };
    // The vector has its full size before a thread starts. Each thread then writes its own
    // element, with no lock and no reallocation under the others.
    std::vector<decltype(spectrum(1))> got(kThreads);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads run. The sizes go from 64
    // to 78 in steps of 2.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = spectrum(64 + 2 * t); });
    for (auto & t : threads) t.join();
    // The reference is computed on this thread after all joins and must match exactly.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], spectrum(64 + 2 * t)) << t;
}

}  // namespace
