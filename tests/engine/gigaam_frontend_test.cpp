// GigaAM's front end: the mixed-radix transform against a float64 DFT, frame
// geometry, the clamp, thread-count independence, and the features against
// a numpy reference.
#include "arch/gigaam/frontend.h"
#include "base/blas.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using transcribe::gigaam::GigaamMelFrontend;

// Repeatable noise between -scale and scale: a draw of 0 gives -scale, and 2^31 gives 0. The
// standard fixes the output of mt19937 but not that of its distributions, so scaling by hand keeps
// the numbers the same on each platform.
std::vector<float> noise(size_t n, uint32_t seed, float scale = 0.5f) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) x = scale * (static_cast<float>(rng()) / 4294967296.0f * 2.0f - 1.0f);
    return v;
}

TEST(GigaamFft, MatchesAFloat64Dft) {
    // The sizes cover the trivial length, a lone odd factor, mixed lengths (320 = 64 * 5, 400 = 16
    // * 25) and a pure power of two.
    for (int n : {1, 5, 320, 400, 512}) {
        const std::vector<float> x = noise(static_cast<size_t>(n), static_cast<uint32_t>(n));
        // The transform gets a copy of the signal in a buffer of 2n floats, so x stays as it was
        // for the plain sum below. The output buffer has 8n floats, of which the first 2n are read
        // as the result.
        std::vector<float> in(2 * static_cast<size_t>(n));
        std::copy(x.begin(), x.end(), in.begin());
        std::vector<float> out(8 * static_cast<size_t>(n));
        transcribe::gigaam::MixedRadixFft(n).transform(in.data(), out.data());
        double worst = 0.0;
        for (int k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                // The minus sign makes this the forward transform. Going to double before the
                // product keeps the angle accurate.
                const double a = -2.0 * std::numbers::pi * static_cast<double>(j) * k / n;
                re += x[static_cast<size_t>(j)] * std::cos(a);
                im += x[static_cast<size_t>(j)] * std::sin(a);
            }
            // Real and imaginary parts alternate, so bin k sits at 2k and 2k + 1.
            worst = std::max({worst, std::abs(out[2 * static_cast<size_t>(k)] - re),
                              std::abs(out[2 * static_cast<size_t>(k) + 1] - im)});
        }
        // Float rounding grows with the depth of the recursion, about sqrt(n).
        EXPECT_LT(worst, 2e-6 * std::sqrt(n) * 4) << "n=" << n;
    }
}

// Builds a front end for 16 kHz audio. The window has win samples while the filterbank is laid out
// for n_fft, so win may be smaller than n_fft.
GigaamMelFrontend frontend(int n_fft, int win, int hop, int mels) {
    GigaamMelFrontend f;
    f.init(n_fft, win, hop, mels, orvel::test::gigaam::hann_window(win),
           orvel::test::gigaam::mel_filterbank(n_fft, mels, 16000));
    return f;
}

TEST(GigaamMelFrontend, FrameGeometry) {
    const GigaamMelFrontend f = frontend(512, 400, 160, 64);
    const std::vector<float> pcm = noise(16000, 3);
    std::vector<float> features;
    int frames = 0;
    ASSERT_EQ(f.compute(pcm.data(), pcm.size(), features, frames, 2), TRANSCRIBE_OK);
    // Frames are counted from the window, not from the transform: (16000 - 400) / 160 + 1 = 98 in
    // integer division. Counting with 512 would give 97.
    EXPECT_EQ(frames, 98);
    EXPECT_EQ(features.size(), 64u * 98u);

    // Exactly one window of samples is the shortest input that works, even though it is shorter
    // than the 512-point transform.
    ASSERT_EQ(f.compute(pcm.data(), 400, features, frames, 2), TRANSCRIBE_OK);
    EXPECT_EQ(frames, 1);

    // Marker values, so that the checks below can tell that a refused call left both outputs
    // alone. 399 samples are one short of a window.
    features.assign(3, 7.0f);
    frames = -5;
    EXPECT_EQ(f.compute(pcm.data(), 399, features, frames, 2), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(f.compute(nullptr, 16000, features, frames, 2), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(features, std::vector<float>(3, 7.0f));
    EXPECT_EQ(frames, -5);
}

TEST(GigaamMelFrontend, SilenceIsTheLowerClamp) {
    const GigaamMelFrontend f = frontend(320, 320, 160, 64);
    const std::vector<float> silence(4000, 0.0f);
    std::vector<float> features;
    int frames = 0;
    // A thread count of 0 is accepted as well.
    ASSERT_EQ(f.compute(silence.data(), silence.size(), features, frames, 0), TRANSCRIBE_OK);
    // Silence has zero energy in each band, so the value is raised to 1e-9 before the logarithm,
    // which would otherwise be minus infinity.
    for (float v : features) ASSERT_FLOAT_EQ(v, std::log(1e-9f));
    EXPECT_NEAR(features[0], -20.7233, 1e-4);
}

TEST(GigaamMelFrontend, ThreadCountDoesNotChangeFeatures) {
    const GigaamMelFrontend f = frontend(320, 320, 160, 64);
    // 19 frames do not divide evenly among 3 threads, and 64 threads are more than there are
    // frames, so uneven and empty shares both occur.
    const std::vector<float> pcm = noise(3200, 9);  // 19 frames
    std::vector<float> one, three, many;
    int frames = 0;
    ASSERT_EQ(f.compute(pcm.data(), pcm.size(), one, frames, 1), TRANSCRIBE_OK);
    ASSERT_EQ(f.compute(pcm.data(), pcm.size(), three, frames, 3), TRANSCRIBE_OK);
    ASSERT_EQ(f.compute(pcm.data(), pcm.size(), many, frames, 64), TRANSCRIBE_OK);
    EXPECT_EQ(frames, 19);
    // Exact equality, not nearness: a frame's features must not depend on which thread computed it
    // or on how the work was split.
    EXPECT_EQ(one, three);
    EXPECT_EQ(one, many);
}

template <class T>
void write_raw(const std::filesystem::path & path, const std::vector<T> & v) {
    // Writes bare values without a header, so the reader has to know type and count. The temporary
    // stream closes at the end of the statement, so the data is on file before the script starts.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

TEST(GigaamMelFrontend, MatchesNumpyReference) {
    // The third case's 450 is 2 * 3 * 3 * 5 * 5, which takes the transform through repeated odd
    // factors.
    struct Case { int n_fft, win, hop, mels; size_t samples; };
    // GigaAM's own sizes, a window shorter than the transform, and an odd-heavy length.
    for (const Case c : {Case{320, 320, 160, 64, 16000}, Case{512, 400, 160, 80, 12345}, Case{450, 300, 100, 40, 7000}}) {
        orvel::test::TempDir dir;
        const std::vector<float> pcm = noise(c.samples, static_cast<uint32_t>(c.n_fft), 0.3f);
        // Script and front end get the same window and filterbank, so a difference can only come
        // from the computation on them.
        const std::vector<float> window = orvel::test::gigaam::hann_window(c.win);
        const std::vector<float> bank = orvel::test::gigaam::mel_filterbank(c.n_fft, c.mels, 16000);
        write_raw(dir / "samples.f32", pcm);
        write_raw(dir / "window.f32", window);
        write_raw(dir / "filterbank.f32", bank);
        const std::string command = std::string("/usr/bin/python3 ") + ORVEL_SOURCE_DIR +
                                    "/tests/engine/gigaam_mel_reference.py " + dir.path().string() + " " +
                                    std::to_string(c.n_fft) + " " + std::to_string(c.win) + " " +
                                    std::to_string(c.hop) + " " + std::to_string(c.mels);
        int ref_frames = 0;
        FILE * pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        // The script prints its frame count on standard output and leaves the features in a file.
        const int scanned = std::fscanf(pipe, "%d", &ref_frames);
        // pclose waits for the script to end, so the feature file is finished before it is read
        // below.
        pclose(pipe);
        ASSERT_EQ(scanned, 1) << command;

        GigaamMelFrontend f;
        f.init(c.n_fft, c.win, c.hop, c.mels, window, bank);
        std::vector<float> features;
        int frames = 0;
        ASSERT_EQ(f.compute(pcm.data(), pcm.size(), features, frames, 4), TRANSCRIBE_OK);
        // The counts must agree first, because the buffer for the reference is sized from our own
        // features.
        ASSERT_EQ(frames, ref_frames);
        std::vector<double> want(features.size());
        std::ifstream(dir / "features.f64", std::ios::binary)
            .read(reinterpret_cast<char *>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(double)));
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(features[i] - want[i]));
        EXPECT_LT(worst, 1e-4) << "n_fft=" << c.n_fft;
    }
}

TEST(Blas, ProductsMatchPlainLoops) {
    // Three different sizes, so that swapped dimensions would show in the result.
    const int m = 7, n = 5, k = 13;
    // b is stored as n rows of k values, so element (i, j) of the product is row i of a times row
    // j of b: 7 by 13 and 5 by 13 give 7 by 5.
    const std::vector<float> a = noise(m * k, 1), b = noise(n * k, 2), x = noise(k, 3), y0 = noise(m, 4);
    std::vector<float> c(m * n);
    transcribe::blas::sgemm_abt(m, n, k, a.data(), b.data(), c.data());
    // sgemv_acc adds to what y already holds. The starting values are kept in y0, and the plain
    // sum below begins from them.
    std::vector<float> y = y0;
    transcribe::blas::sgemv_acc(m, k, a.data(), x.data(), y.data());
    for (int i = 0; i < m; ++i) {
        double dot = y0[static_cast<size_t>(i)];
        for (int p = 0; p < k; ++p) dot += double(a[static_cast<size_t>(i * k + p)]) * x[static_cast<size_t>(p)];
        EXPECT_NEAR(y[static_cast<size_t>(i)], dot, 1e-5) << i;
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int p = 0; p < k; ++p)
                s += double(a[static_cast<size_t>(i * k + p)]) * b[static_cast<size_t>(j * k + p)];
            EXPECT_NEAR(c[static_cast<size_t>(i * n + j)], s, 1e-5) << i << "," << j;
        }
    }
    // Empty inner dimension: a zero product, not a BLAS parameter error.
    std::vector<float> zero(m * n, 9.0f);
    // The output starts at 9, so the check fails if the call returns early without writing its
    // zeros.
    transcribe::blas::sgemm_abt(m, n, 0, a.data(), b.data(), zero.data());
    EXPECT_EQ(zero, std::vector<float>(m * n, 0.0f));
}

}  // namespace
