// Waveform peaks: window levels, bars and their percentile scaling.
#include "core/peaks.h"
#include "core/media.h"
#include "media_kit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace orvel;

// A sine of 0.05 radians per sample that starts at phase zero, so equal arguments give identical
// samples.
std::vector<float> tone(std::size_t samples, float amplitude) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
    return out;
}

TEST(Peaks, BarCountsFollowTheLength) {
    // A level covers 320 samples and an incomplete window is dropped: 160,100 samples give 500
    // bars. Above 1000 levels the bars are merged, so the 3000 levels of 60 s still give 1000.
    struct Case {
        std::size_t samples, bars;
    } cases[] = {{160, 0}, {319, 0}, {320, 1}, {20 * 16000, 1000}, {60 * 16000, 1000}, {10 * 16000 + 100, 500}};
    for (const auto & c : cases) EXPECT_EQ(media::peaks_of(tone(c.samples, 0.3f)).size(), c.bars) << c.samples;
    // Silence must give zeros even though there is no loudness to scale by.
    EXPECT_EQ(media::peaks_of(std::vector<float>(60 * 16000, 0.0f)), std::vector<std::uint8_t>(1000, 0));
}

TEST(Peaks, BarsAverageAndScale) {
    // The power 0.6 lifts quiet bars: half of the reference gives 168, not 127.
    const auto byte = [](double ratio) { return static_cast<std::uint8_t>(std::floor(255 * std::pow(ratio, 0.6))); };
    // Levels are averaged into at most limit bars, then divided by the reference. In the last case
    // six levels make three bars of 0.2, 0.2 and 0.9, so the first two get the ratio 0.2 / 0.9.
    struct Case {
        std::vector<float> levels;
        std::size_t limit;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {{0.5f}, 1000, {255}},
        {{0.00005f}, 1000, {byte(0.5)}},                         // below the floor of the reference
        {{1.0f, 0.0f, 1.0f}, 2, {255, byte(0.5)}},               // bars of one and of two levels
        {{0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, 1000, {byte(0.2), byte(0.4), byte(0.6), byte(0.8), 255}},
        {{0.1f, 0.3f, 0.2f, 0.2f, 0.9f, 0.9f}, 3, {byte(0.2 / 0.9), byte(0.2 / 0.9), 255}},
    };
    for (const auto & c : cases) EXPECT_EQ(media::bars(c.levels, c.limit), c.expected);
}

TEST(Peaks, OneClickLeavesTheOtherBars) {
    // 20 s of windows at ten loudness steps; the loudest tenth sets the reference.
    std::vector<float> samples;
    for (int w = 0; w < 1000; ++w) {
        // Every window restarts the sine, so windows of the same step have the same level and 100
        // of them share the loudest one.
        const auto window = tone(320, 0.01f * static_cast<float>(1 + w % 10));
        samples.insert(samples.end(), window.begin(), window.end());
    }
    const auto before = media::peaks_of(samples);
    // Window 500 has the lowest step, as 500 % 10 is 0. With 1000 windows each bar is one window,
    // so the click can touch only bar 500.
    for (int i = 0; i < 8; ++i) samples[320 * 500 + 100 + i] = i % 2 ? -1.0f : 1.0f;  // a click in a quiet window
    const auto after = media::peaks_of(samples);
    ASSERT_EQ(after.size(), 1000u);
    EXPECT_EQ(after[500], 255);
    // The other bars stay equal only if the single loud window does not move the reference they
    // are all divided by.
    for (std::size_t i = 0; i < 1000; ++i) {
        if (i != 500) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
    EXPECT_LT(before[500], 150);
}

TEST(Peaks, CallMixUsesTheShorterTrack) {
    // The mix stops with the shorter track: 8000 samples / 320 give 25 bars, and the second half
    // of the longer track is ignored.
    const auto first = tone(16000, 0.4f), second = tone(8000, 0.2f);
    std::vector<float> mix(8000);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = (first[i] + second[i]) * 0.5f;
    EXPECT_EQ(media::peaks_of(first, second), media::peaks_of(mix));
    EXPECT_EQ(media::peaks_of(first, second).size(), 25u);
}

TEST(Peaks, FromAFileAsFromItsSamples) {
    orvel::test::TempDir dir;
    const auto file = orvel::test::speech(dir, "speech.wav", "Раз, два, три, проверка");
    const auto samples = media::decode(file);
    ASSERT_TRUE(samples);
    const auto peaks = media::peaks(file);
    ASSERT_TRUE(peaks) << peaks.error().message();
    EXPECT_EQ(*peaks, media::peaks_of(*samples));
    EXPECT_EQ(media::peaks(dir / "none.wav").error().chain().front(), "не найден файл " + (dir / "none.wav").string());
}

}  // namespace
