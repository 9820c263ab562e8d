// The Kaldi filter bank against an independent reference (torchaudio's Kaldi
// features where it is installed, else a numpy re-implementation of Kaldi's
// definitions), its stacking and CMVN, and the settings it refuses.
#include "blocks/kaldi_fbank.h"
#include "log_lines.h"
#include "reference_script.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvel::test::LogLines;
using transcribe::KaldiFbankFrontend;
using transcribe::KaldiFbankParams;

// Noise over a gliding tone, within [-0.5, 0.5].
std::vector<float> random_audio(size_t n, int rate, uint32_t seed = 7) {
    std::vector<float> x(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so a given seed yields the same
        // sequence on each platform.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits become a fraction in [0, 1), shifted to [-0.5, 0.5). A shifted state
        // of 12582912, for example, gives 0.75 and then 0.25.
        const double noise = static_cast<double>(state >> 8) / (1 << 24) - 0.5;
        const double t = static_cast<double>(i) / rate;
        // The phase grows with t + t², so the tone's frequency is 700 * (1 + 2t): 700 Hz at the
        // start and 2100 Hz after one second. This moves energy across the mel bands over time.
        x[i] = static_cast<float>(0.6 * noise + 0.3 * std::sin(2 * M_PI * 700 * t * (1 + t)));
    }
    return x;
}

// The base settings that the other tests copy and edit. Frames are 25 ms long and 10 ms apart at
// 16 kHz. out_dim is 80 mels times 7 stacked frames, 560, and must follow whenever either factor
// changes.
KaldiFbankParams sensevoice() {
    KaldiFbankParams p;
    p.num_mels = 80;
    p.sample_rate = 16000;
    p.frame_length = 400;
    p.frame_shift = 160;
    p.lfr_m = 7;
    p.lfr_n = 6;
    p.out_dim = 560;
    p.upscale_samples = true;
    return p;
}

// Turns stacking and CMVN off, leaving one output frame for each analysis frame. The argument is a
// copy, so the caller's settings stay as they were. num_mels changed afterwards needs out_dim
// changed with it.
KaldiFbankParams plain(KaldiFbankParams p) {
    p.lfr_m = p.lfr_n = 1;
    p.out_dim = p.num_mels;
    p.apply_cmvn = false;
    p.cmvn_shift.clear();
    p.cmvn_scale.clear();
    return p;
}

// Sizes the vectors from out_dim, so call it once out_dim is final. The shift repeats after 13
// values and the scale after 7, neither of which divides 80, so reading the statistics one mel
// block off gives different numbers. Dimension 20 gets shift -3 and scale 1.1.
void with_cmvn(KaldiFbankParams & p) {
    p.apply_cmvn = true;
    p.cmvn_shift.resize(static_cast<size_t>(p.out_dim));
    p.cmvn_scale.resize(static_cast<size_t>(p.out_dim));
    for (size_t d = 0; d < p.cmvn_shift.size(); ++d) {
        p.cmvn_shift[d] = -10.0f + static_cast<float>(d % 13);
        p.cmvn_scale[d] = 0.5f + static_cast<float>(d % 7) / 10.0f;
    }
}

std::unique_ptr<KaldiFbankFrontend> make(KaldiFbankParams p) {
    std::unique_ptr<KaldiFbankFrontend> fe;
    // EXPECT is used because ASSERT cannot return from a function with a result. After a refusal
    // the caller receives a null pointer.
    EXPECT_EQ(KaldiFbankFrontend::create(std::move(p), "test", fe), TRANSCRIBE_OK);
    return fe;
}

std::string json_floats(const std::vector<float> & v) {
    std::ostringstream s;
    // Nine significant digits are enough to restore a float exactly, so the reference works with
    // the same CMVN statistics. An empty vector becomes [].
    s.precision(9);
    s << '[';
    for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str() + ']';
}

// The -1 values mean that no result was obtained, which keeps a failed run apart from a valid
// result of zero frames.
struct Reference {
    int frames = -1, dim = -1;
    std::string source;
    std::vector<double> values;
};

// Hands the settings and samples to the script through files. The script prints the frame count,
// dimension and source on its output and leaves the values as doubles in out.f64.
Reference run_reference(const KaldiFbankParams & p, const std::vector<float> & pcm) {
    orvel::test::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the JSON is flushed
    // before the script is started.
    std::ofstream(dir / "config.json")
        << "{\"num_mels\":" << p.num_mels << ",\"sample_rate\":" << p.sample_rate
        << ",\"frame_length\":" << p.frame_length << ",\"frame_shift\":" << p.frame_shift << ",\"lfr_m\":" << p.lfr_m
        << ",\"lfr_n\":" << p.lfr_n << ",\"out_dim\":" << p.out_dim
        << ",\"upscale_samples\":" << (p.upscale_samples ? "true" : "false")
        << ",\"apply_cmvn\":" << (p.apply_cmvn ? "true" : "false") << ",\"cmvn_shift\":" << json_floats(p.cmvn_shift)
        << ",\"cmvn_scale\":" << json_floats(p.cmvn_scale) << "}";
    orvel::test::write_f32(dir / "pcm.f32", pcm);
    const std::vector<std::string> args = {(dir / "config.json").string(), (dir / "pcm.f32").string(),
                                           (dir / "out.f64").string()};
    std::istringstream printed(orvel::test::run_reference_script("kaldi_fbank_reference.py", args));
    Reference ref;
    // A failed extraction can leave 0 in frames, which would look like a real but empty result.
    // Returning a fresh Reference restores the -1 that the test looks for.
    if (!(printed >> ref.frames >> ref.dim >> ref.source)) return Reference{};
    ref.values = orvel::test::read_f64(dir / "out.f64", static_cast<size_t>(ref.frames) * static_cast<size_t>(ref.dim));
    return ref;
}

// params is a function, so each case builds its settings when the test runs. name becomes part of
// the test's name.
struct Case {
    const char * name;
    size_t samples;
    std::function<KaldiFbankParams()> params;
};

// stacked_remainder has 17120 samples, which make 105 analysis frames and, at a stride of 6, 18
// output frames. The last one is centred on frame 102 and needs frames 99 to 105, so its final
// slot repeats frame 104.
const Case kCases[] = {
    {"log_domain", 16000, [] { return plain(sensevoice()); }},
    {"sensevoice_stacked_cmvn", 16000,
     [] {
         KaldiFbankParams p = sensevoice();
         with_cmvn(p);
         return p;
     }},
    {"stacked_remainder", 16000 + 7 * 160, [] { return sensevoice(); }},
    {"eight_khz_unscaled", 8000,
     [] {
         KaldiFbankParams p = plain(sensevoice());
         p.sample_rate = 8000;
         // plain has already set out_dim to 80, so both values change together here; otherwise
         // create would refuse the mismatch.
         p.num_mels = p.out_dim = 40;
         p.frame_length = 200;
         p.frame_shift = 80;
         p.upscale_samples = false;
         return p;
     }},
    {"odd_frame_length", 9000,
     [] {
         KaldiFbankParams p = sensevoice();
         p.num_mels = 23;
         p.frame_length = 300;
         p.frame_shift = 100;
         p.lfr_m = 3;
         p.lfr_n = 2;
         // 23 mels times 3 stacked frames.
         p.out_dim = 69;
         return p;
     }},
    {"one_frame", 400, [] { return sensevoice(); }},
};

class KaldiReference : public testing::TestWithParam<Case> {};

TEST_P(KaldiReference, MatchesKaldiFeatures) {
    const Case & tc = GetParam();
    const KaldiFbankParams p = tc.params();
    const std::vector<float> pcm = random_audio(tc.samples, p.sample_rate);
    const auto fe = make(p);
    ASSERT_TRUE(fe);
    std::vector<float> out;
    const int frames = fe->compute(pcm.data(), pcm.size(), out);

    const Reference ref = run_reference(p, pcm);
    ASSERT_GE(ref.frames, 0) << "reference failed";
    ASSERT_EQ(frames, ref.frames);
    ASSERT_EQ(ref.dim, p.out_dim);
    // The loop below indexes the reference by the size of out, so unequal sizes have to end the
    // test here.
    ASSERT_EQ(out.size(), ref.values.size());
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - ref.values[i]));
    EXPECT_LT(worst, 1e-3) << "against " << ref.source;
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KaldiReference, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> & p) { return std::string(p.param.name); });

// A constant signal leaves no energy in the bands, so each value is the logarithm of the floor
// 2^-23, about -15.94. That gives an exact expected result without the reference script.
TEST(KaldiFbank, DcInputGivesTheLogFloor) {
    const float floor = std::log(0x1p-23f);
    const std::vector<float> dc(4000, 0.25f);
    KaldiFbankParams p = sensevoice();
    std::vector<float> out;
    const int frames = make(p)->compute(dc.data(), dc.size(), out);
    ASSERT_EQ(frames, 4);  // 23 analysis frames, every sixth
    for (float v : out) ASSERT_FLOAT_EQ(v, floor);

    // With statistics the shift is added before the scale is applied: dimension 0 gives (-15.94 -
    // 10) * 0.5, about -12.97. out is reused, so compute must replace its old contents.
    with_cmvn(p);
    ASSERT_EQ(make(p)->compute(dc.data(), dc.size(), out), 4);
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t d = i % 560;
        ASSERT_FLOAT_EQ(out[i], (floor + p.cmvn_shift[d]) * p.cmvn_scale[d]) << i;
    }
}

// Which analysis frames each output frame stacks, against the unstacked features.
TEST(KaldiFbank, StacksFramesWithClampedEdges) {
    // stacks has one entry for each output frame, listing the analysis frame expected in each
    // slot.
    struct Row {
        const char * name;
        size_t samples;
        int lfr_m, lfr_n;
        std::vector<std::vector<int>> stacks;
    };
    // A window starts (lfr_m - 1) / 2 frames before its centre, rounded down, and indices outside
    // the signal are clamped to the first or last frame. In even_window the third window covers 3
    // to 6, and with five frames it becomes 3, 4, 4, 4.
    const Row rows[] = {
        {"one_frame_repeated", 400, 7, 6, {{0, 0, 0, 0, 0, 0, 0}}},
        {"ten_frames", 400 + 9 * 160, 7, 6, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}}},
        {"even_window", 400 + 4 * 160, 4, 2, {{0, 0, 1, 2}, {1, 2, 3, 4}, {3, 4, 4, 4}}},
    };
    // The shorter rows use a prefix of this signal, so analysis frame i covers the same samples in
    // each row and one unstacked run serves them all.
    const std::vector<float> pcm = random_audio(400 + 9 * 160, 16000, 3);
    std::vector<float> single;
    const int frames = make(plain(sensevoice()))->compute(pcm.data(), pcm.size(), single);
    ASSERT_EQ(frames, 10);
    for (const Row & r : rows) {
        KaldiFbankParams p = sensevoice();
        p.lfr_m = r.lfr_m;
        p.lfr_n = r.lfr_n;
        p.out_dim = 80 * r.lfr_m;
        std::vector<float> out;
        ASSERT_EQ(make(p)->compute(pcm.data(), r.samples, out), static_cast<int>(r.stacks.size())) << r.name;
        ASSERT_EQ(out.size(), r.stacks.size() * static_cast<size_t>(p.out_dim)) << r.name;
        // For ten_frames, output frame 1, slot 0, band 5 is value 565 of out and must match value
        // 3 * 80 + 5 = 245 of single.
        for (size_t t = 0; t < r.stacks.size(); ++t)
            for (size_t k = 0; k < r.stacks[t].size(); ++k)
                for (size_t b = 0; b < 80; ++b)
                    // Near, not equal: the matrix product may sum in another order for another frame count.
                    ASSERT_NEAR(out[t * p.out_dim + k * 80 + b], single[static_cast<size_t>(r.stacks[t][k]) * 80 + b],
                                1e-4)
                        << r.name << " frame " << t << " slot " << k;
    }
}

// A 400-sample frame is padded to the next power of two, 512, which gives 257 bins from 0 to 8000
// Hz. The filter bank holds one row of 257 weights for each mel band.
TEST(KaldiFbank, TablesAndShortInput) {
    const auto fe = make(sensevoice());
    EXPECT_EQ(fe->fft_size(), 512);
    ASSERT_EQ(fe->filterbank().size(), 80u * 257u);
    // Nothing at or below 20 Hz, nothing in the Nyquist bin, every band non-empty.
    for (size_t m = 0; m < 80; ++m) {
        const float * row = fe->filterbank().data() + m * 257;
        EXPECT_EQ(row[0], 0.0f);
        EXPECT_EQ(row[256], 0.0f);
        float sum = 0.0f;
        for (size_t k = 0; k < 257; ++k) sum += row[k];
        EXPECT_GT(sum, 0.0f) << m;
    }

    // out starts with old values, so the empty checks show that compute clears it even when it has
    // no frame to give. 399 samples are one short of a frame.
    std::vector<float> out(5, 1.0f);
    const std::vector<float> pcm(399, 0.1f);
    EXPECT_EQ(fe->compute(pcm.data(), pcm.size(), out), 0);
    EXPECT_TRUE(out.empty());
    out.assign(5, 1.0f);
    EXPECT_EQ(fe->compute(nullptr, 16000, out), 0);
    EXPECT_TRUE(out.empty());

    KaldiFbankParams tiny = plain(sensevoice());
    // The smallest geometry: a one-sample frame needs a transform of size 1, and three samples
    // make three frames.
    tiny.frame_length = tiny.frame_shift = 1;
    const auto one = make(tiny);
    EXPECT_EQ(one->fft_size(), 1);
    EXPECT_EQ(one->compute(pcm.data(), 3, out), 3);
}

TEST(KaldiFbank, RefusesSettingsThatWouldOverrunItsOutput) {
    struct Row {
        const char * name;
        std::function<void(KaldiFbankParams &)> edit;
        const char * reason;
    };
    // Rows that set num_mels or lfr_m to 0 also set out_dim to 0. The product rule then still
    // holds, leaving the geometry as the one reason to refuse. At a rate of 40 the Nyquist
    // frequency is 20 Hz, where the lowest band begins, so no range is left.
    const Row rows[] = {
        {"out_dim_smaller", [](KaldiFbankParams & p) { p.out_dim = 80 * 6; }, "out_dim is not num_mels x lfr_m"},
        {"out_dim_larger", [](KaldiFbankParams & p) { p.out_dim = 561; }, "out_dim is not num_mels x lfr_m"},
        {"cmvn_short", [](KaldiFbankParams & p) { with_cmvn(p); p.cmvn_scale.pop_back(); },
         "CMVN vectors do not hold out_dim values"},
        {"cmvn_shift_only", [](KaldiFbankParams & p) { with_cmvn(p); p.cmvn_scale.clear(); },
         "CMVN vectors do not hold out_dim values"},
        {"cmvn_per_mel", [](KaldiFbankParams & p) { with_cmvn(p); p.cmvn_shift.resize(80); p.cmvn_scale.resize(80); },
         "CMVN vectors do not hold out_dim values"},
        {"no_mels", [](KaldiFbankParams & p) { p.num_mels = p.out_dim = 0; }, "invalid geometry"},
        {"no_shift", [](KaldiFbankParams & p) { p.frame_shift = 0; }, "invalid geometry"},
        {"no_stride", [](KaldiFbankParams & p) { p.lfr_n = 0; }, "invalid geometry"},
        {"no_stack", [](KaldiFbankParams & p) { p.lfr_m = p.out_dim = 0; }, "invalid geometry"},
        {"negative_frame", [](KaldiFbankParams & p) { p.frame_length = -400; }, "invalid geometry"},
        {"huge_frame", [](KaldiFbankParams & p) { p.frame_length = (1 << 24) + 1; }, "invalid geometry"},
        {"nyquist_below_20_hz", [](KaldiFbankParams & p) { p.sample_rate = 40; }, "invalid geometry"},
    };
    for (const Row & r : rows) {
        KaldiFbankParams p = sensevoice();
        r.edit(p);
        // fe already holds a working front end, so the pointer check below shows that a refused
        // create does not replace it.
        std::unique_ptr<KaldiFbankFrontend> fe = make(sensevoice());
        const KaldiFbankFrontend * before = fe.get();
        // Capture begins after the successful create, so the single expected line belongs to the
        // refusal.
        LogLines log;
        EXPECT_EQ(KaldiFbankFrontend::create(p, "sensevoice", fe), TRANSCRIBE_ERR_GGUF) << r.name;
        EXPECT_EQ(fe.get(), before) << r.name;
        ASSERT_EQ(log.lines.size(), 1u) << r.name;
        // rfind with position 0 tests for a prefix. The values printed after the bracket are not
        // compared.
        EXPECT_EQ(log.lines[0].rfind(std::string("sensevoice: kaldi fbank: ") + r.reason + " (", 0), 0u)
            << r.name << ": " << log.lines[0];
    }

    // Asking for CMVN without statistics applies none.
    KaldiFbankParams none = sensevoice();
    none.apply_cmvn = true;
    const std::vector<float> pcm = random_audio(4000, 16000);
    std::vector<float> a, b;
    make(none)->compute(pcm.data(), pcm.size(), a);
    make(sensevoice())->compute(pcm.data(), pcm.size(), b);
    EXPECT_EQ(a, b);
}

// One front end is shared by four concurrent compute calls, so compute must keep its working data
// out of shared state. Results must equal the single-threaded run exactly, with no tolerance.
TEST(KaldiFbank, OneFrontEndOnSeveralThreads) {
    const auto fe = make(sensevoice());
    const std::vector<float> pcm = random_audio(32000, 16000);
    std::vector<float> want;
    fe->compute(pcm.data(), pcm.size(), want);
    // The vector has its final size before the threads start, so the references they hold stay
    // valid and each thread writes to its own element.
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (auto & g : got) threads.emplace_back([&] { fe->compute(pcm.data(), pcm.size(), g); });
    // Joining comes before the results are read, and a std::thread destroyed while still joinable
    // would end the program.
    for (auto & t : threads) t.join();
    for (const auto & g : got) EXPECT_EQ(g, want);
}

}  // namespace
