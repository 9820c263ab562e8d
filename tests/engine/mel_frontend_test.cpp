// The log-mel front end against a numpy reference written from the same
// formulas, its refusals, and its independence from the worker count.
#include "blocks/mel_frontend.h"
#include "reference_script.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using transcribe::MelConfig;
using transcribe::MelFrontend;

// Drives the log-mel front end with repeatable synthetic audio and checks its values, shapes,
// refusals and bit stability. A table of adjusters turns a default config into named cases, and
// the same table feeds two suites: one compares against a Python script, the other compares
// block-wise reading against one whole computation. For the script, config and samples go out
// through a temporary directory, the shape comes back on its printed output and the values in a
// file. Output is row-major throughout, one row per mel band, so element (m, t) sits at m * frames
// + t.
std::vector<float> test_signal(size_t n, uint32_t seed = 1) {
    std::vector<float> x(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step that relies on unsigned wraparound modulo 2^32, so a seed
        // gives the same sequence on every platform.
        state = state * 1664525u + 1013904223u;
        // The shift keeps the upper 24 bits, so the quotient lies in [0, 1) and the noise in
        // [-0.5, 0.5).
        const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
        const double t = static_cast<double>(i) / 16000.0;
        // The second tone is a chirp: its phase 3130 * t * (1 + t) gives a momentary frequency of
        // 3130 * (1 + 2t), so it sweeps across the mel bands instead of resting in one. The
        // amplitudes add up to at most 0.3 + 0.2 + 0.05 = 0.55.
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3130 * t * (1 + t)) +
                                  0.1 * noise);
    }
    return x;
}

template <class T>
std::string json_list(const std::vector<T> & v) {
    std::ostringstream s;
    // Nine significant digits are enough for a float to survive the trip through decimal text, so
    // the script works from the same table values.
    s.precision(9);
    s << '[';
    for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    s << ']';
    return s.str();
}

// Strings are written without escaping, so a config passed here must not hold quotes or
// backslashes in its names. A new config field that affects the result has to be added here too,
// or the reference will not know of it.
std::string to_json(const MelConfig & c) {
    std::ostringstream s;
    s.precision(9);
    s << "{\"sample_rate\":" << c.sample_rate << ",\"num_mels\":" << c.num_mels << ",\"n_fft\":" << c.n_fft
      << ",\"win_length\":" << c.win_length << ",\"hop_length\":" << c.hop_length
      << ",\"pre_emphasis\":" << c.pre_emphasis << ",\"f_min\":" << c.f_min << ",\"f_max\":" << c.f_max
      << ",\"pad_mode\":\"" << c.pad_mode << "\",\"window\":\"" << c.window << "\",\"normalize\":\"" << c.normalize
      << "\",\"global_log_mel_max\":" << c.global_log_mel_max << ",\"mel_filterbank\":" << json_list(c.mel_filterbank)
      << ",\"log_clamp_min\":" << c.log_clamp_min << ",\"top_db\":" << c.top_db
      << ",\"window_values\":" << json_list(c.window_values) << ",\"ceil_frames\":" << (c.ceil_frames ? "true" : "false")
      << "}";
    return s.str();
}

struct Reference {
    int rows = 0, frames = 0;
    std::vector<double> values;
};

Reference run_reference(const MelConfig & config, const std::vector<float> & pcm, int frame_limit) {
    orvel::test::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the semicolon, before the script
    // opens the file.
    std::ofstream(dir / "config.json") << to_json(config);
    orvel::test::write_f32(dir / "pcm.f32", pcm);
    const std::vector<std::string> args = {(dir / "config.json").string(), (dir / "pcm.f32").string(),
                                           std::to_string(frame_limit), (dir / "out.f64").string()};
    std::istringstream printed(orvel::test::run_reference_script("mel_reference.py", args));
    Reference ref;
    // If the shape cannot be parsed, both counts become 0; the caller's check on rows then reports
    // a failed reference instead of comparing against a made-up size.
    if (!(printed >> ref.rows >> ref.frames)) ref.rows = ref.frames = 0;
    ref.values = orvel::test::read_f64(dir / "out.f64", size_t(ref.rows) * size_t(ref.frames));
    return ref;
}

// The adjuster is a plain function pointer, so its lambdas must not capture. The name becomes part
// of the test's name, so it has to be unique and made of letters, digits and underscores.
struct Case {
    const char * name;
    size_t samples;
    int frame_limit;
    void (*adjust)(MelConfig &);
};

// NeMo-like defaults; each case changes what its convention needs.
const Case kCases[] = {
    {"defaults", 16000, 0, [](MelConfig &) {}},
    {"constant_pad", 16000, 0, [](MelConfig & c) { c.pad_mode = "constant"; }},
    {"log_clamp", 12345, 0, [](MelConfig & c) { c.log_clamp_min = 1e-5f; c.window = "hann_periodic"; }},
    {"hamming_is_symmetric_hann", 8000, 0, [](MelConfig & c) { c.window = "hamming"; c.num_mels = 64; }},
    {"whisper_style", 16000, 0,
     [](MelConfig & c) {
         c.n_fft = 400; c.num_mels = 80; c.window = "hann_periodic"; c.normalize = "per_utterance";
         c.pre_emphasis = 0.0f;
     }},
    {"whisper_limit_all", 9600, 61,
     [](MelConfig & c) { c.num_mels = 80; c.normalize = "per_utterance"; c.pre_emphasis = 0.0f; }},
    {"global", 16000, 0, [](MelConfig & c) { c.normalize = "global"; c.num_mels = 80; }},
    {"decibel_sentence_mean", 16000, 0,
     [](MelConfig & c) {
         c.normalize = "sentence_mean"; c.top_db = 80.0f; c.window = "hamming_periodic"; c.num_mels = 80;
         c.f_min = 20.0f; c.f_max = 7600.0f;
     }},
    {"raw_none_ceil", 16080, 0,
     [](MelConfig & c) { c.normalize = "none"; c.ceil_frames = true; c.pad_mode = "constant"; }},
    {"raw_none_exact", 16000, 0, [](MelConfig & c) { c.normalize = "none"; c.ceil_frames = true; }},
    {"no_padding_stored_tables", 5000, 0,
     [](MelConfig & c) {
         c.pad_mode = "none"; c.n_fft = 256; c.win_length = 200; c.hop_length = 80; c.num_mels = 4;
         // A stored window has one value per window sample, here 200. These run from 0.5 up to
         // about 0.9 and down again without symmetry, so a generated window in their place would
         // show up in the comparison.
         c.window_values.resize(200);
         for (size_t i = 0; i < 200; ++i) c.window_values[i] = 0.5f + 0.4f * std::sin(0.02f * i);
         // Four mel rows of 256 / 2 + 1 = 129 frequency bins.
         c.mel_filterbank.resize(4 * 129);
         // An arbitrary pattern of weights from 0 to 0.10: index 1 gives 37 % 11 = 4, so 0.04, and
         // index 2 gives 74 % 11 = 8, so 0.08.
         for (size_t i = 0; i < c.mel_filterbank.size(); ++i) c.mel_filterbank[i] = ((i * 37) % 11) / 100.0f;
     }},
    {"odd_fft_mixed_radix", 7000, 0, [](MelConfig & c) { c.n_fft = 401; c.win_length = 401; c.num_mels = 40; }},
    // The single-precision FFT of other sizes: raw logs without pre-emphasis, whose
    // attenuated low bands sit near the log floor where float rounding shows.
    {"fft_400_raw_log", 16000, 0,
     [](MelConfig & c) { c.n_fft = 400; c.num_mels = 80; c.normalize = "none"; c.pre_emphasis = 0.0f; }},
};

class MelReference : public testing::TestWithParam<Case> {};

TEST_P(MelReference, MatchesNumpy) {
    const Case & tc = GetParam();
    MelConfig config;
    tc.adjust(config);
    const std::vector<float> pcm = test_signal(tc.samples);
    const MelFrontend frontend(config);
    std::vector<float> out;
    // Starting at -1 makes a successful call that forgot to set the shape fail the comparisons
    // below.
    int mels = -1, frames = -1;
    ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), out, mels, frames, 3, tc.frame_limit), 0);

    const Reference ref = run_reference(config, pcm, tc.frame_limit);
    ASSERT_GT(ref.rows, 0) << "reference failed";
    ASSERT_EQ(mels, ref.rows);
    ASSERT_EQ(frames, ref.frames);
    // The loop below indexes the reference by the output's positions, so the sizes must agree
    // first.
    ASSERT_EQ(out.size(), ref.values.size());
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - ref.values[i]));
    EXPECT_LT(worst, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Conventions, MelReference, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> & p) { return std::string(p.param.name); });

TEST(MelFrontend, DefaultsGive101NormalisedFrames) {
    const std::vector<float> pcm = test_signal(16000);
    std::vector<float> out;
    int mels = 0, frames = 0;
    ASSERT_EQ(MelFrontend(MelConfig{}).compute(pcm.data(), pcm.size(), out, mels, frames, 0, 0), 0);
    EXPECT_EQ(mels, 128);
    // The frames are centred, so 16000 samples at a hop of 160 give 16000 / 160 + 1 = 101.
    EXPECT_EQ(frames, 101);
    ASSERT_EQ(out.size(), 128u * 101u);
}

TEST(MelFrontend, AGeometryBeyondAnyRealFrontEndIsRefusedWithoutItsTables) {
    // Each would ask for gigabytes of window or filterbank when the front end is made.
    MelConfig wide;
    // 2^28 window values of four bytes would take 1 GiB; 2^20 mel rows of 257 bins would take
    // slightly more.
    wide.n_fft = 1 << 28;
    MelConfig many;
    many.num_mels = 1 << 20;
    const std::vector<float> pcm = test_signal(16000);
    for (const MelConfig & config : {wide, many}) {
        // Construction itself has to succeed with such a config, since the refusal is reported
        // later by compute and by a frame count of 0.
        const MelFrontend frontend(config);
        std::vector<float> out;
        int mels = 0, frames = 0;
        EXPECT_NE(frontend.compute(pcm.data(), pcm.size(), out, mels, frames, 0, 0), 0);
        EXPECT_EQ(frontend.frames_for(pcm.size()), 0);
    }
}

TEST(MelFrontend, ConstantPaddingZeroesTheLastFrame) {
    MelConfig config;
    config.pad_mode = "constant";
    const std::vector<float> pcm = test_signal(16000);
    std::vector<float> out;
    int mels = 0, frames = 0;
    ASSERT_EQ(MelFrontend(config).compute(pcm.data(), pcm.size(), out, mels, frames, 2, 0), 0);
    ASSERT_EQ(frames, 101);
    for (int m = 0; m < mels; ++m) {
        // Only 16000 / 160 = 100 frames count as valid; the 101st is set to exactly zero, hence
        // the comparison without a tolerance.
        EXPECT_EQ(out[static_cast<size_t>(m) * 101 + 100], 0.0f);
        double sum = 0.0;
        for (int t = 0; t < 100; ++t) sum += out[static_cast<size_t>(m) * 101 + static_cast<size_t>(t)];
        // A mean near zero over the first 100 frames shows that normalisation took its statistics
        // from those and left the last frame out.
        EXPECT_NEAR(sum / 100.0, 0.0, 1e-4);
    }
}

// A recording served a block at a time gives the whole computation's bits,
// statistics that span several of its passes' blocks included.
class MelRecordingBlocks : public testing::TestWithParam<Case> {};

TEST_P(MelRecordingBlocks, GiveTheWholeComputationsBits) {
    const Case & c = GetParam();
    // A recording is opened without a frame limit, so a limited case would have nothing equal to
    // compare with.
    if (c.frame_limit != 0) GTEST_SKIP() << "a frame limit is not a recording's";
    MelConfig config;
    c.adjust(config);
    const MelFrontend frontend(config);
    // The odd 77 samples leave an incomplete hop at the end. With the default hop this is 720077
    // samples and 4501 frames.
    const std::vector<float> pcm = test_signal(static_cast<size_t>(config.hop_length) * 4500 + 77, 3);
    std::vector<float> whole;
    int mels = 0, frames = 0;
    ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), whole, mels, frames, 4, 0), 0);
    transcribe::MelRecording recording;
    // Opened with three workers while the whole computation used four, so the comparison also
    // covers a differing worker count.
    ASSERT_EQ(recording.open(frontend, pcm.data(), pcm.size(), 3), 0);
    ASSERT_EQ(recording.n_frames(), frames);
    ASSERT_EQ(recording.n_mels(), mels);
    // With 4501 frames, blocks of 97 end in a short one of 39, and a block of 5000 takes the whole
    // recording at once.
    for (int block : {97, 1000, 5000}) {
        std::vector<float> got(whole.size()), part;
        for (int first = 0; first < frames; first += block) {
            const int count = std::min(block, frames - first);
            recording.frames(first, count, part);
            ASSERT_EQ(part.size(), static_cast<size_t>(mels) * count);
            // A block has its own row stride, count instead of frames, so its rows are spliced in
            // one by one. For 4501 frames, block 97 and first 97, row 2 moves from offset 194 to 2
            // * 4501 + 97 = 9099.
            for (int m = 0; m < mels; ++m)
                std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(m) * count, count,
                            got.begin() + static_cast<std::ptrdiff_t>(m) * frames + first);
        }
        // Comparing bytes allows no rounding difference at all; even 0.0 and -0.0 would count as
        // different.
        EXPECT_EQ(std::memcmp(got.data(), whole.data(), whole.size() * sizeof(float)), 0) << "blocks of " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(Conventions, MelRecordingBlocks, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> & p) { return std::string(p.param.name); });

TEST(MelFrontend, WorkerCountDoesNotChangeTheBits) {
    const std::vector<float> pcm = test_signal(24000, 7);
    // 512 is a power of two and 400 is 2^4 * 5^2, so both kinds of transform size are covered.
    for (int n_fft : {512, 400}) {
        MelConfig config;
        config.n_fft = n_fft;
        const MelFrontend frontend(config);
        std::vector<float> first;
        int mels = 0, frames = 0;
        ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), first, mels, frames, 1, 0), 0);
        // 24000 samples give 151 frames, so 200 workers are more than there are frames to share
        // out.
        for (int workers : {3, 8, 200}) {
            std::vector<float> again;
            ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), again, mels, frames, workers, 0), 0);
            ASSERT_EQ(again.size(), first.size());
            EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(float)), 0)
                << "n_fft " << n_fft << ", " << workers << " workers";
        }
    }
}

struct Refusal {
    const char * name;
    size_t samples;
    int frame_limit;
    bool null_pcm;
    void (*adjust)(MelConfig &);
};

// Several rows sit right at a limit of the default geometry: 399 samples for a window of 400, a
// limit of 102 for 101 frames, 256 samples where reflection needs more than the 256 it pads, and a
// stored filterbank one value short of 128 * 257. With 160 samples there is a single valid frame,
// too few for a variance.
const Refusal kRefusals[] = {
    {"null_pcm", 16000, 0, true, [](MelConfig &) {}},
    {"shorter_than_window", 399, 0, false, [](MelConfig & c) { c.pad_mode = "none"; }},
    {"one_centred_frame", 150, 0, false, [](MelConfig & c) { c.pad_mode = "constant"; }},
    {"reflection_too_short", 256, 0, false, [](MelConfig &) {}},
    {"frame_limit_too_large", 16000, 102, false, [](MelConfig & c) { c.normalize = "per_utterance"; }},
    {"single_frame_default_limit", 400, 0, false,
     [](MelConfig & c) { c.pad_mode = "none"; c.normalize = "global"; }},
    {"variance_of_one_frame", 160, 0, false, [](MelConfig & c) { c.pad_mode = "constant"; }},
    {"zero_fft", 16000, 0, false, [](MelConfig & c) { c.n_fft = 0; }},
    {"negative_fft", 16000, 0, false, [](MelConfig & c) { c.n_fft = -8; c.win_length = -8; }},
    {"zero_hop", 16000, 0, false, [](MelConfig & c) { c.hop_length = 0; }},
    {"window_longer_than_fft", 16000, 0, false, [](MelConfig & c) { c.win_length = 600; }},
    {"no_mels", 16000, 0, false, [](MelConfig & c) { c.num_mels = 0; }},
    {"short_stored_filterbank", 16000, 0, false, [](MelConfig & c) { c.mel_filterbank.assign(128 * 257 - 1, 0.1f); }},
    {"empty_band_range", 16000, 0, false, [](MelConfig & c) { c.f_min = 4000.0f; c.f_max = 4000.0f; }},
};

class MelRefusal : public testing::TestWithParam<Refusal> {};

// The outputs start with recognisable values, so any write before the refusal is noticed. A caller
// can therefore keep using its previous result after a failed call.
TEST_P(MelRefusal, ReturnsOneAndLeavesTheOutputs) {
    const Refusal & tc = GetParam();
    MelConfig config;
    tc.adjust(config);
    const MelFrontend frontend(config);
    const std::vector<float> pcm = test_signal(tc.samples);
    std::vector<float> out{1.0f, 2.0f, 3.0f};
    int mels = 77, frames = 88;
    // Only the pointer is replaced for the null case; the length stays 16000, so the refusal
    // cannot come from an empty input.
    EXPECT_EQ(frontend.compute(tc.null_pcm ? nullptr : pcm.data(), pcm.size(), out, mels, frames, 4, tc.frame_limit), 1);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(mels, 77);
    EXPECT_EQ(frames, 88);
}

INSTANTIATE_TEST_SUITE_P(Errors, MelRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> & p) { return std::string(p.param.name); });

TEST(MelFrontend, DropNemoPaddingFrameKeepsTheValidFramesOfEveryRow) {
    MelConfig config;
    config.num_mels = 3;
    const MelFrontend frontend(config);
    std::vector<float> mel(3 * 101);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
    // 16000 samples make 100 valid frames, so each of the three rows loses its last value and the
    // vector shrinks from 303 to 300.
    EXPECT_EQ(frontend.drop_nemo_padding_frame(mel, 101, 16000), 100);
    ASSERT_EQ(mel.size(), 300u);
    // Each value was its old index, which shows where it came from: the rows close up, so position
    // 2 * 100 + 5 = 205 must now hold 2 * 101 + 5 = 207.
    for (size_t m = 0; m < 3; ++m)
        for (size_t t = 0; t < 100; ++t) ASSERT_EQ(mel[m * 100 + t], static_cast<float>(m * 101 + t));
    // Nothing to trim: the vector stays as it is.
    std::vector<float> whole(3 * 100, 1.0f);
    // 16100 / 160 rounds down to 100, which the matrix already has.
    EXPECT_EQ(frontend.drop_nemo_padding_frame(whole, 100, 16100), 100);
    EXPECT_EQ(whole.size(), 300u);
}

TEST(MixedRadixFft, MatchesADirectTransform) {
    // The sizes cover the trivial transform, a lone factor 2, the mix 2^2 * 3, the odd square 5^2
    // and the front end's 400.
    for (int n : {1, 2, 12, 25, 400}) {
        std::vector<float> cos_t(static_cast<size_t>(n)), sin_t(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            cos_t[static_cast<size_t>(i)] = static_cast<float>(std::cos(2 * M_PI * i / n));
            sin_t[static_cast<size_t>(i)] = static_cast<float>(std::sin(2 * M_PI * i / n));
        }
        const std::vector<float> x = test_signal(static_cast<size_t>(n), 3);
        // The real signal fills the first n places and the other n stay zero. The output is given
        // 4n floats, of which the first 2n are read back as interleaved real and imaginary parts.
        std::vector<float> in(2 * static_cast<size_t>(n)), out(4 * static_cast<size_t>(n));
        std::copy(x.begin(), x.end(), in.begin());
        transcribe::mixed_radix_fft_f32(in.data(), n, cos_t.data(), sin_t.data(), n, out.data());
        for (int k = 0; k < n; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < n; ++j) {
                re += x[static_cast<size_t>(j)] * std::cos(2 * M_PI * j * k / n);
                // The subtraction gives the forward transform's negative exponent. The sine table
                // passed in is positive, so the function has to apply that sign itself.
                im -= x[static_cast<size_t>(j)] * std::sin(2 * M_PI * j * k / n);
            }
            ASSERT_NEAR(out[2 * static_cast<size_t>(k)], re, 1e-4) << n << " " << k;
            ASSERT_NEAR(out[2 * static_cast<size_t>(k) + 1], im, 1e-4) << n << " " << k;
        }
    }
}

}  // namespace
