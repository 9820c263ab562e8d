// Microphones and the computer's sound on a real sound server: listing, opening, down-mix,
// the errors of a missing device, the computer's sound following the default output, and
// the sample conversions without any server.
#include "app/recording/computer.h"
#include "app/recording/microphone.h"
#include "pulse_kit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace {

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

// The sum runs in double so that squares of tens of thousands of float samples keep their
// precision. An empty span gives 0/0, which is NaN, so callers must pass at least one sample.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (const float x : samples) sum += double(x) * x;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Takes a ratio of amplitudes, hence the factor 20: a ratio of 2 is about 6 dB. Ratios of energies
// need 10 instead, as in the test of the computer's sound below.
double db(double ratio) { return 20 * std::log10(ratio); }

// Lays the values out as they sit in memory, without padding. The explicit type at the call sets
// the width: raw<std::int16_t>({16384}) is two bytes, while a bare 16384 would deduce int and give
// four.
template <class T>
std::vector<std::byte> raw(std::initializer_list<T> values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// Integer samples are divided by half their range, and unsigned ones are first centred on the
// midpoint: u8 192 is (192 - 128) / 128 = 0.5. So the lowest value is exactly -1 and the highest
// stays one step short of 1, as 32767 / 32768 for i16.
TEST(MicrophoneMono, ConversionOfEachFormat) {
    using microphone::SampleFormat;
    struct Case {
        const char * name;
        SampleFormat format;
        std::vector<std::byte> bytes;
        std::vector<float> expected;
    };
    // The floats are compared for exact equality, which works because the expected fractions have
    // powers of two below the line. Float input is not clipped to ±1: -2.0 stays -2.0. An f64
    // beyond the range of float becomes the largest finite float, not infinity.
    const std::vector<Case> cases{
        {"u8", SampleFormat::u8, raw<std::uint8_t>({128, 0, 255, 192}), {0.0f, -1.0f, 127.0f / 128, 0.5f}},
        {"i8", SampleFormat::i8, raw<std::int8_t>({-128, 64}), {-1.0f, 0.5f}},
        {"i16", SampleFormat::i16, raw<std::int16_t>({-32768, 16384, 32767, 0}), {-1.0f, 0.5f, 32767.0f / 32768, 0.0f}},
        {"u16", SampleFormat::u16, raw<std::uint16_t>({32768, 0}), {0.0f, -1.0f}},
        // Packed little-endian: 0x800000 is the lowest, 0x400000 a half, 0xFFFFFF one step below 0.
        {"i24", SampleFormat::i24,
         {std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x00}, std::byte{0x00}, std::byte{0x40},
          std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}},
         {-1.0f, 0.5f, -1.0f / 8388608}},
        {"i32", SampleFormat::i32, raw<std::int32_t>({INT32_MIN, 1 << 30}), {-1.0f, 0.5f}},
        {"u32", SampleFormat::u32, raw<std::uint32_t>({0x80000000u, 0}), {0.0f, -1.0f}},
        {"f32", SampleFormat::f32, raw<float>({0.25f, -2.0f}), {0.25f, -2.0f}},
        {"f64", SampleFormat::f64, raw<double>({0.125, -1e300, 1e300}), {0.125f, -std::numeric_limits<float>::max(),
                                                                         std::numeric_limits<float>::max()}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(microphone::mono(c.bytes, c.format, 1), c.expected);
    }
    // NaN equals nothing, itself included, so this case cannot stand in the table above. NaN
    // passes through the conversion instead of being clamped like 1e300.
    EXPECT_TRUE(std::isnan(microphone::mono(raw<double>({std::nan("")}), SampleFormat::f64, 1).at(0)));
}

TEST(MicrophoneMono, MeanOfTheFirstTwoChannels) {
    using microphone::SampleFormat;
    // Four channels: the mean of the first two; a partial frame at the end is left out.
    EXPECT_EQ(microphone::mono(raw<float>({0.5f, 0.25f, 0.9f, -0.9f, -1.0f, 0.0f, 1.0f, 1.0f, 0.3f}), SampleFormat::f32, 4),
              (std::vector<float>{0.375f, -0.5f}));
    // The two channels of the first frame cancel out: (0.5 - 0.5) / 2 = 0. The second frame holds
    // 8192 / 32768 = 0.25 in both, so its mean is 0.25.
    EXPECT_EQ(microphone::mono(raw<std::int16_t>({16384, -16384, 8192, 8192}), SampleFormat::i16, 2),
              (std::vector<float>{0.0f, 0.25f}));
    // A channel count of zero is read as one channel, so the single sample still comes out as
    // 16384 / 32768 = 0.5.
    EXPECT_EQ(microphone::mono(raw<std::int16_t>({16384}), SampleFormat::i16, 0), (std::vector<float>{0.5f}));
}

TEST(MicrophoneList, Json) {
    EXPECT_EQ(microphone::serialize({"USB", {{"pulse:usb", "USB"}, {"pulse:b", "Встроенный"}}}),
              R"({"default":"USB","items":[{"id":"pulse:usb","name":"USB"},{"id":"pulse:b","name":"Встроенный"}]})");
    // Without a default the key stays and holds null, so a reader can tell "no default" from an
    // empty name.
    EXPECT_EQ(microphone::serialize({}), R"({"default":null,"items":[]})");
}

// A shell script named pavucontrol stands in for the desktop's program and records the arguments
// it was started with.
TEST(MicrophoneSettings, StartsTheDesktopsSoundSettings) {
    TempDir dir;
    const auto log = dir / "args";
    {
        // The inner block closes the stream, so the whole script is on disk before it is started.
        std::ofstream script(dir / "pavucontrol");
        // The script sets its own PATH because it inherits one that holds nothing but the
        // temporary directory, where mv would not be found. It writes to a .part file and renames
        // it, so the log appears under its final name only when complete.
        script << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" << log.string() << ".part' && mv '" << log.string() << ".part' '"
               << log.string() << "'\n";
    }
    // A file made by ofstream has no execute permission, and without it the script could not be
    // started.
    std::filesystem::permissions(dir / "pavucontrol", std::filesystem::perms::owner_all);
    {
        // With the temporary directory as the whole PATH, a real pavucontrol installed on the
        // machine cannot be picked up.
        const ScopedEnv path("PATH", dir.path().string());
        ASSERT_TRUE(microphone::open_page(microphone::Page::microphone));
    }
    // The log may appear after open_page has returned, so this polls for up to 600 × 100 ms, one
    // minute.
    for (int i = 0; i < 600 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(100ms);
    std::ifstream in(log);
    std::string args((std::istreambuf_iterator<char>(in)), {});
    // printf writes one line per argument, so this also proves that there was exactly one.
    EXPECT_EQ(args, "--tab=4\n");

    // PATH now names a directory that was not created, so there is no program to start and
    // open_page has to report it.
    const ScopedEnv nowhere("PATH", (dir / "empty").string());
    const auto failed = microphone::open_page(microphone::Page::computer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain().front(), "не удалось открыть настройки системы");
    EXPECT_TRUE(microphone::allowed());
    EXPECT_TRUE(computer::allowed());
}

// What the settings show when the sound server cannot be reached: the cause in Russian too.
TEST(MicrophoneList, WithoutASoundServerSaysWhyInRussian) {
    TempDir dir;
    // Nobody created this socket, so the connection fails even on a machine where a sound server
    // is running.
    const ScopedEnv address("PULSE_SERVER", "unix:" + (dir / "nobody").string());
    const auto found = microphone::list();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "список микрофонов: звуковой сервер недоступен: сервер не запущен или не принимает соединения");
}

// Adds nothing to PulseTest; it gives these tests a suite name of their own.
class MicrophoneTest : public PulseTest {};

TEST_F(MicrophoneTest, ListsSourcesWithoutMonitors) {
    TempDir dir;
    // A null sink brings a monitor source with it. Without one on the server, the check that
    // monitors are left out would prove nothing.
    const std::string sink = null_sink("speakers", 48000);
    const std::string source = pipe_source(dir.path(), "line", "s16le", 44100, 1, "Orvel-Line");
    quietly("pactl set-default-source " + source);
    const auto found = microphone::list();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->default_name, std::optional<std::string>("Orvel-Line"));
    // Looks for the one entry instead of comparing the whole list, which may hold other sources
    // too. The id carries the server's name for the source, the visible name its description.
    EXPECT_NE(std::find(found->items.begin(), found->items.end(), microphone::Microphone{"pulse:" + source, "Orvel-Line"}),
              found->items.end());
    for (const auto & item : found->items) EXPECT_EQ(item.id.find(".monitor"), std::string::npos) << item.id;

    // A monitor as the default source is no microphone.
    quietly("pactl set-default-source " + sink + ".monitor");
    // The list itself still succeeds; only the default is empty.
    const auto without = microphone::list();
    ASSERT_TRUE(without) << without.error().message();
    EXPECT_EQ(without->default_name, std::nullopt);
}

TEST_F(MicrophoneTest, MissingDevices) {
    const std::string sink = null_sink("speakers", 48000);
    Collected collected;
    struct Case {
        std::optional<std::string> id;
        std::string message;
    };
    // With a monitor as the default source, the last case, which names no device, has no
    // microphone to fall back on.
    quietly("pactl set-default-source " + sink + ".monitor");
    // The second id names a source that does exist, yet a monitor is refused with the same words
    // as an absent device. An id with another prefix gets its own message.
    for (const Case & c : std::vector<Case>{
             {"pulse:" + name("nothing"), "выбранный микрофон не подключён"},
             {"pulse:" + sink + ".monitor", "выбранный микрофон не подключён"},
             {"coreaudio:x", "непонятное имя микрофона coreaudio:x"},
             {std::nullopt, "микрофон не найден: подключите его или выберите в настройках системы"},
         }) {
        SCOPED_TRACE(c.message);
        const auto opened = microphone::open(c.id, collected.callback());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.message);
    }
}

TEST_F(MicrophoneTest, SineArrivesAsMonoAtTheDeviceRate) {
    TempDir dir;
    const std::string source = pipe_source(dir.path(), "line", "s16le", 44100, 1, "Orvel-Line");
    quietly("pactl set-default-source " + source);
    Collected collected;
    // No id means the server's default source, set just above.
    auto capture = microphone::open(std::nullopt, collected.callback());
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(capture->name, "Orvel-Line");
    EXPECT_EQ(capture->rate, 44100u);

    // Two seconds of a 1000 Hz tone at half scale: 16384 / 32768 = 0.5.
    std::vector<std::int16_t> sine(44100 * 2);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 44100)));
    // Writing to a pipe blocks while it is full, so the writer has its own thread and the test can
    // wait for samples meanwhile.
    std::thread writer = write_pipe(dir / "line.fifo", bytes_of(std::span<const std::int16_t>(sine)));
    const bool arrived = collected.wait_samples(44100);
    // Join before the assertion: a failed ASSERT returns at once, and destroying a thread that is
    // still joinable ends the whole program.
    writer.join();
    ASSERT_TRUE(arrived);
    const auto samples = collected.samples();
    // Skips the first 0.1 s and measures the next 0.5 s, 26460 samples in all, fewer than the
    // 44100 waited for. A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354, so a faithful
    // capture gives 0 dB.
    EXPECT_NEAR(db(rms(std::span(samples).subspan(4410, 22050)) / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
    EXPECT_EQ(collected.lost(), 0);
}

TEST_F(MicrophoneTest, FourChannelsGiveTheMeanOfTheFirstTwo) {
    TempDir dir;
    const std::string source = pipe_source(dir.path(), "quad", "float32le", 48000, 4, "Orvel-Quad");
    Collected collected;
    auto capture = microphone::open("pulse:" + source, collected.callback());
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(capture->rate, 48000u);
    std::vector<float> frames;
    for (int i = 0; i < 48000; ++i) frames.insert(frames.end(), {0.5f, 0.25f, 0.9f, -0.9f});
    std::thread writer = write_pipe(dir / "quad.fifo", bytes_of(std::span<const float>(frames)));
    const bool arrived = collected.wait_samples(24000);
    writer.join();
    ASSERT_TRUE(arrived);
    const auto samples = collected.samples();
    // Each sample must be exactly (0.5 + 0.25) / 2 = 0.375. A mean over all four channels would
    // give 0.1875.
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.375f), static_cast<std::ptrdiff_t>(samples.size()));
}

TEST_F(MicrophoneTest, SourceThatGoesAwayIsLost) {
    TempDir dir;
    const std::string source = pipe_source(dir.path(), "line", "s16le", 48000, 1, "Orvel-Line");
    Collected collected;
    auto capture = microphone::open("pulse:" + source, collected.callback());
    ASSERT_TRUE(capture) << capture.error().message();
    // Removes the source under the running capture by unloading the module loaded last, the pipe
    // source.
    unload(last_module_);
    EXPECT_TRUE(collected.wait([](const std::vector<float> &, int lost) { return lost > 0; }));
    // Closing a stream that has already been lost must not report a second loss, so the count
    // stays at one.
    capture->stream.reset();
    EXPECT_EQ(collected.lost(), 1);
}

TEST_F(MicrophoneTest, ComputerSoundFollowsTheDefaultOutput) {
    TempDir dir;
    const std::string speakers = null_sink("speakers", 48000);
    const std::string headphones = null_sink("headphones", 44100);
    quietly("pactl set-default-sink " + speakers);
    Collected collected;
    auto capture = computer::open(std::nullopt, collected.callback());
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(capture->name, "Звук компьютера");
    EXPECT_EQ(capture->rate, 48000u);

    const std::vector<float> speech = speak("Проверка звука компьютера", 48000);
    write_raw(dir / "speech.raw", speech);
    run("pacat --playback --device=" + speakers + " --format=float32le --rate=48000 --channels=1 --raw " +
        (dir / "speech.raw").string());
    std::this_thread::sleep_for(300ms);  // the end of what the sink played
    const auto heard = collected.samples();
    // The whole phrase came back: the same energy within 1 dB, whatever silence is around it.
    double played = 0, captured = 0;
    for (const float x : speech) played += double(x) * x;
    for (const float x : heard) captured += double(x) * x;
    EXPECT_NEAR(10 * std::log10(captured / played), 0.0, 1.0);
    EXPECT_EQ(collected.lost(), 0);

    const auto switched = std::chrono::steady_clock::now();
    // The old sink still exists and plays on, so what ends the capture here is the change of
    // default, not a vanished device.
    quietly("pactl set-default-sink " + headphones);
    ASSERT_TRUE(collected.wait([](const std::vector<float> &, int lost) { return lost > 0; }));
    const auto noticed = std::chrono::steady_clock::now() - switched;
    // The server's change event is told at once; a loaded machine only makes it later.
    EXPECT_LT(noticed, 10s);
    std::fprintf(stderr, "change of output noticed after %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
    capture->stream.reset();
    EXPECT_EQ(collected.lost(), 1);

    // The capture does not move to the new output by itself: the caller opens again and gets the
    // new sink's rate, 44100 instead of 48000.
    Collected again;
    auto reopened = computer::open(std::nullopt, again.callback());
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(reopened->rate, 44100u);
}

}  // namespace
