/*
 * Checks the echo canceller and the removal of repeated words against built input whose right
 * answer is known. The canceller tests take a far track of seeded noise or synthetic speech,
 * derive a microphone track from it, and compare sizes, samples or the drop in energy. Streaming
 * calls follow one rule: a block of 512 samples runs once both tracks hold it, and output stays
 * 1,600 samples behind. The text tests use tables of words with times in milliseconds, from which
 * whole phrases are kept or dropped.
 */
#include "core/echo.h"

#include "support/speak.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using orvel::Canceller;

std::vector<float> noise(std::size_t n, float rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

// The far sound as the microphone hears it: a decaying 2,000-tap room
// response 30 ms late, plus a noise floor 40 dB below the echo.
std::vector<float> room_echo(const std::vector<float> & far, unsigned seed) {
    constexpr std::size_t taps = 2000, late = 480;
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> h(taps);
    // The exponential sets the decay: tap 300 is down to about 37 percent and the last tap to
    // about 0.13 percent, so little is lost by stopping at 2,000.
    for (std::size_t i = 0; i < taps; ++i) h[i] = 0.3 * dist(rng) * std::exp(-static_cast<double>(i) / 300.0);
    std::vector<float> near(far.size());
    double energy = 0;
    for (std::size_t n = late; n < far.size(); ++n) {
        double s = 0;
        // The test i + late <= n keeps the unsigned index n - late - i from wrapping below zero:
        // at n = 480 just tap 0 is used, with far[0].
        for (std::size_t i = 0; i < taps && i + late <= n; ++i) s += h[i] * far[n - late - i];
        near[n] = static_cast<float>(s);
        energy += s * s;
    }
    const float floor = static_cast<float>(std::sqrt(energy / static_cast<double>(far.size())) * 0.01);
    // Takes seed + 1 so that the hiss is not drawn from the same sequence as the room response.
    const auto hiss = noise(far.size(), floor, seed + 1);
    for (std::size_t n = 0; n < near.size(); ++n) near[n] += hiss[n];
    return near;
}

double energy(std::span<const float> v) {
    double e = 0;
    for (float x : v) e += static_cast<double>(x) * x;
    return e;
}

// Echo return loss enhancement over the last `seconds` of the tracks, in dB.
double erle(std::span<const float> near, std::span<const float> cleaned, std::size_t seconds) {
    // Both tracks must hold at least this many samples. Measuring the tail leaves the opening out
    // of the figure: with 10 of 20 seconds, the first 160,000 samples do not count.
    const std::size_t n = seconds * 16000;
    return 10.0 * std::log10(energy(near.last(n)) / energy(cleaned.last(n)));
}

TEST(Canceller, SilentFarTrackLeavesTheMicrophoneBitForBit) {
    // Impulses on a noise bed; the far end never makes a sound.
    auto near = noise(40000, 0.05f, 1);
    // 4,999 is not a multiple of 512, so the impulses fall at different places within their
    // blocks: 0, then 391, then 270 and so on.
    for (std::size_t i = 0; i < near.size(); i += 4999) near[i] = 1.0f;
    const std::vector<float> far(near.size(), 0.0f);
    EXPECT_EQ(Canceller::clean(near, far), near);

    // Streaming: after k samples of each track, max(0, floor(k/512)*512 - 1600)
    // samples are out, sample i belonging to microphone sample i.
    Canceller c;
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> size(0, 1500);
    std::vector<float> out;
    for (std::size_t k = 0; k < near.size();) {
        const std::size_t n = std::min(size(rng), near.size() - k);
        const auto part = c.process(std::span(near).subspan(k, n), std::span(far).subspan(k, n));
        out.insert(out.end(), part.begin(), part.end());
        k += n;
        // Signed arithmetic, because the difference is negative at first: k = 1000 gives 512 -
        // 1600 = -1088, clamped to 0. The first output comes at k = 2048, which gives 448.
        const auto blocks = static_cast<std::ptrdiff_t>(k / 512 * 512);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, blocks - 1600))) << k;
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), near.begin()));
}

TEST(Canceller, KeepsAPartBlockForTheNextCall) {
    Canceller c;
    const auto x = noise(2200, 0.1f, 2);
    // One sample short of a block. If these were thrown away, the next 1,600 would make three
    // blocks, too few for output, so the 448 below depends on them being kept.
    EXPECT_TRUE(c.process(std::span(x).first(511), std::span(x).first(511)).empty());
    // 2,111 samples: four blocks, 448 out after the 1,600-sample delay.
    EXPECT_EQ(c.process(std::span(x).subspan(511, 1600), std::span(x).subspan(511, 1600)).size(), 448u);
}

TEST(Canceller, NearTrackBehindTheFarTrackOnlyHoldsOutputBack) {
    Canceller c;
    const auto x = noise(6000, 0.1f, 4);
    // 100 near samples against 6,000 far: only the blocks both tracks hold run.
    EXPECT_EQ(c.process(std::span(x).first(100), x).size(), 0u);
    // The far samples from the first call are still held, so near samples alone complete the
    // blocks: 6000 / 512 is 11, and 5632 - 1600 = 4032 come out.
    EXPECT_EQ(c.process(std::span(x).subspan(100, 5900), {}).size(), 11u * 512 - 1600);
}

TEST(Canceller, CleanReturnsAsManySamplesAsTheMicrophoneTrack) {
    // Nothing, one sample, one short of a block, 13 blocks and a part, and 30 s with a part block.
    // At length 1 the halved far track is empty.
    for (std::size_t length : {0uz, 1uz, 511uz, 7000uz, 480000uz + 3001}) {
        const auto far = noise(length, 0.1f, 5);
        const auto near = noise(length, 0.1f, 6);
        EXPECT_EQ(Canceller::clean(near, far).size(), length);
        // A far track shorter than the microphone counts as silence at its end.
        EXPECT_EQ(Canceller::clean(near, std::span(far).first(length / 2)).size(), length);
    }
}

TEST(Canceller, RemovesARoomEchoOfNoise) {
    const auto far = noise(20 * 16000, 0.1f, 7);
    const auto near = room_echo(far, 8);
    const auto cleaned = Canceller::clean(near, far);
    ASSERT_EQ(cleaned.size(), near.size());
    // 20 dB means that at most one hundredth of the energy is left. The added hiss, 40 dB down,
    // cannot be predicted from the far track, so it bounds what is possible.
    EXPECT_GE(erle(near, cleaned, 10), 20.0);
}

TEST(Canceller, RemovesARoomEchoOfSpeech) {
    std::vector<float> far;
    while (far.size() < 20 * 16000) {
        const auto phrase = orvel::test::speak(
            "Добрый день, вы позвонили в службу поддержки. Пожалуйста, оставайтесь на линии.");
        far.insert(far.end(), phrase.begin(), phrase.end());
    }
    far.resize(20 * 16000);
    const auto near = room_echo(far, 9);
    EXPECT_GE(erle(near, Canceller::clean(near, far), 10), 20.0);
}

TEST(Canceller, AgreesWithADoublePrecisionEvaluation) {
    const orvel::test::TempDir dir;
    // 5 s: an echo of noise with a burst of the microphone's own sound in the middle.
    const auto far = noise(5 * 16000, 0.1f, 10);
    auto near = room_echo(far, 11);
    const auto talk = noise(16000, 0.05f, 12);
    for (std::size_t i = 0; i < talk.size(); ++i) near[2 * 16000 + i] += talk[i];
    orvel::test::write_raw(dir / "near.raw", near);
    orvel::test::write_raw(dir / "far.raw", far);
    orvel::test::run(std::string("/usr/bin/python3 '") + ORVEL_SOURCE_DIR + "/tests/core/echo_reference.py' '" +
                     (dir / "near.raw").string() + "' '" + (dir / "far.raw").string() + "' '" +
                     (dir / "out.raw").string() + "'");
    // The reference writes doubles while clean returns floats, hence the read type and a tolerance
    // instead of equality.
    const auto expected = orvel::test::read_raw<double>(dir / "out.raw");
    const auto got = Canceller::clean(near, far);
    ASSERT_EQ(got.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4);
}

TEST(Echo, PlainKeepsLowerCaseLettersAndDigits) {
    struct Case {
        const char * text;
        const char * plain;
    };
    // Ё folds to е, while É just lowers to é and ß stays one letter. Numerals such as Ⅻ and ½ are
    // kept; №, spaces, quotes and dashes go, so text made of marks alone becomes empty.
    for (const Case & c : {Case{"Ёлка, 2 шт.", "елка2шт"}, {"«Привет!» — сказал он…", "приветсказалон"},
                           {"ÉCOLE Straße", "écolestraße"}, {"Ⅻ ½ №5", "ⅻ½5"}, {"", ""}, {"?!", ""}}) {
        EXPECT_EQ(orvel::echo::plain(c.text), c.plain) << c.text;
    }
}

}  // namespace

namespace {

using orvel::Word;

// Braces alone would be read as one Word, not a list of them.
std::vector<Word> words(std::initializer_list<Word> w) { return w; }

TEST(Echo, DropRepeatsRemovesPhrasesThatMostlyEchoTheFarEnd) {
    struct Case {
        const char * what;
        std::vector<Word> microphone, far;
        std::vector<std::size_t> kept;  // indexes into microphone
    };
    // Shares decide: 1 repeat in 2 words keeps the phrase, 2 in 3 drops it. In the 600 and 601 ms
    // cases the far ends are the same and the starts differ, so starts are what is compared. The
    // gap cases depend on the split: at 499 ms two of three words repeat and all go, while at 500
    // ms алло is a phrase of its own and goes, and the rest, with 1 repeat in 3, stays.
    const std::vector<Case> cases = {
        {"no far-end words", words({{"привет", 0, 300}, {"мир", 350, 600}}), {}, {0, 1}},
        {"two words, one repeat: kept", words({{"привет", 0, 300}, {"мир", 350, 600}}),
         words({{"привет", 100, 400}}), {0, 1}},
        {"three words, two repeats: dropped", words({{"привет", 0, 300}, {"как", 350, 500}, {"дела", 550, 800}}),
         words({{"Привет,", 100, 400}, {"дела?", 600, 900}}), {}},
        {"far word exactly 600 ms before and after", words({{"добрый", 1000, 1300}, {"вечер", 1350, 1600}}),
         words({{"добрый", 400, 700}, {"вечер", 1950, 2200}}), {}},
        {"601 ms away no longer counts", words({{"добрый", 1000, 1300}, {"вечер", 1350, 1600}}),
         words({{"добрый", 399, 700}, {"вечер", 1951, 2200}}), {0, 1}},
        {"при is no prefix match of привет", words({{"при", 0, 200}}), words({{"привет", 0, 300}}), {0}},
        {"приве is one", words({{"приве", 0, 200}}), words({{"привет", 0, 300}}), {}},
        {"ё and case do not matter", words({{"Ёжик", 0, 200}}), words({{"ежик!", 50, 300}}), {}},
        {"punctuation alone is never a repeat", words({{"—", 0, 10}}), words({{"—", 0, 10}}), {0}},
        {"'?»' ends a phrase: only the echoed one goes",
         words({{"правда?»", 0, 300}, {"да", 320, 400}, {"конечно", 420, 700}}), words({{"правда", 0, 300}}),
         {1, 2}},
        {"499 ms gap keeps one phrase", words({{"алло", 0, 300}, {"слышно", 799, 1000}, {"меня", 1050, 1200}}),
         words({{"алло", 0, 300}, {"слышно", 800, 1000}}), {}},
        {"500 ms gap starts a new phrase",
         words({{"алло", 0, 300}, {"слышно", 800, 1000}, {"меня", 1050, 1200}, {"вас", 1250, 1400}}),
         words({{"алло", 0, 300}, {"слышно", 800, 1000}}), {1, 2, 3}},
        {"a word of only closing marks does not end a phrase",
         words({{"да", 0, 100}, {"»", 120, 130}, {"да", 150, 250}}), words({{"да", 0, 100}, {"да", 150, 250}}), {}},
        {"far words in any order", words({{"раз", 0, 200}, {"два", 250, 400}}),
         words({{"два", 300, 400}, {"раз", 0, 200}}), {}},
    };
    for (const Case & c : cases) {
        std::vector<Word> expected;
        for (std::size_t i : c.kept) expected.push_back(c.microphone[i]);
        EXPECT_EQ(orvel::echo::drop_repeats(c.microphone, c.far), expected) << c.what;
    }
}

}  // namespace
