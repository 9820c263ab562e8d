// Inputs on hand-fed devices: the judgement of each role, the level, generations across a
// switch, a failing switch, and reconnection with its fallback to the default device.
#include "app/recording/input.h"
#include "capture_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

// Drives Inputs by hand on two fake devices, the default one and a 44.1 kHz one with the id "usb".
// A delivered block lands in `sounds` through the sink given at opening and reaches the Input only
// when the test passes it to receive(); signal() then gives the judgement. Delivery and reading
// are separate steps, so a test decides what is read and when. No real time is involved: silence
// from a device is measured on the manual clock, runs of sound by the frames fed.
class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The empty id is the default device, the one a request without an id gets.
        devices.plug("", {"Встроенный микрофон"});
        devices.plug("usb", {"USB", 44100});
    }

    // The sink captures the fixture, so an Input must not outlive it; the tests keep theirs as
    // locals.
    Input open(InputRole role, std::optional<std::string> id = std::nullopt) {
        auto input = Input::open(devices.opener(), role, std::move(id), [this](Sound sound) {
                                     sounds.push_back(std::move(sound));
                                     return true;
                                 },
                                 clock.clock());
        EXPECT_TRUE(input) << input.error().message();
        return std::move(*input);
    }

    // Blocks of the constant `value` lasting `seconds`, through the newest stream.
    void feed(Input & input, float value, double seconds) {
        // Frames are counted at recording_rate, so `seconds` holds only for a device running at
        // that rate. Fed to the 44.1 kHz one, 48000 frames would last about 1.09 s.
        auto left = static_cast<std::size_t>(seconds * recording_rate);
        while (left > 0) {
            const std::size_t n = std::min<std::size_t>(left, 4800);
            devices.deliver(std::vector<float>(n, value));
            // deliver() has just pushed exactly one sound, so back() is that one. Its moved-from
            // shell stays in the vector and must not be received again.
            input.receive(std::move(sounds.back()));
            left -= n;
        }
    }

    FakeDevices devices;
    ManualClock clock;
    std::vector<Sound> sounds;
};

TEST_F(InputTest, JudgementOfEachRole) {
    struct Step {
        float value;
        double seconds;
    };
    struct Case {
        const char * name;
        InputRole role;
        std::vector<Step> steps;
        std::optional<InputWarning> expected;
    };
    const auto solo = InputRole::solo_microphone, call = InputRole::call_microphone, computer = InputRole::computer_sound;
    // The cases stand in pairs on either side of a limit. 0.002 counts as quiet, 0.004 as heard
    // and 0.99 as clipping. A block is 0.05 s, not one delivery: 0.1 s arrives as a single chunk
    // of 4800 frames yet makes two clipping blocks, one short of the warning.
    const std::vector<Case> cases{
        {"zeros just under 2 s", solo, {{0, 1.95}}, std::nullopt},
        {"zeros for 2 s", solo, {{0, 2}}, InputWarning::silent},
        {"quiet just under 8 s", solo, {{0.002f, 7.95}}, std::nullopt},
        {"quiet for 8 s", solo, {{0.002f, 8}}, InputWarning::quiet},
        {"heard once, then quiet under 60 s", solo, {{0.004f, 0.05}, {0.002f, 59.9}}, std::nullopt},
        {"heard once, then quiet for 60 s", solo, {{0.004f, 0.05}, {0.002f, 60}}, InputWarning::quiet},
        {"two clipping blocks", solo, {{0.99f, 0.1}}, std::nullopt},
        {"three clipping blocks", solo, {{0.99f, 0.15}}, InputWarning::loud},
        {"call: quiet for 8 s", call, {{0.002f, 8}}, std::nullopt},
        {"call: quiet for 60 s", call, {{0.002f, 60}}, InputWarning::quiet},
        {"call: heard, then quiet for 61 s", call, {{0.004f, 0.05}, {0.002f, 61}}, std::nullopt},
        {"call: zeros for 2 s", call, {{0, 2}}, InputWarning::silent},
        {"computer: zeros for 2 s", computer, {{0, 2}}, std::nullopt},
        {"computer: quiet for 15 s", computer, {{0.002f, 15}}, InputWarning::silent},
        {"computer: heard, then quiet for 20 s", computer, {{0.004f, 0.05}, {0.002f, 20}}, std::nullopt},
        {"computer: three clipping blocks", computer, {{0.99f, 0.15}}, std::nullopt},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Input for each case, since the quiet run and the heard flag would otherwise
        // carry over. The clock stands still throughout, so only the frames fed can bring a
        // warning.
        Input input = open(c.role);
        for (const Step & step : c.steps) feed(input, step.value, step.seconds);
        EXPECT_EQ(input.signal().warning, c.expected);
    }
}

// Nothing is delivered here: the clock alone makes a device stale, and exactly 3 s without a block
// is still accepted.
TEST_F(InputTest, StaleDevicesReadSilent) {
    Input microphone = open(InputRole::solo_microphone);
    Input computer = open(InputRole::computer_sound);
    clock.advance(3000ms);
    EXPECT_EQ(microphone.signal().warning, std::nullopt);
    clock.advance(1ms);
    EXPECT_EQ(microphone.signal().warning, InputWarning::silent);
    // 3000 + 1 + 12000 ms puts the computer's sound 1 ms past 15 s, the same patience its role has
    // with quiet blocks.
    clock.advance(12000ms);
    EXPECT_EQ(computer.signal().warning, InputWarning::silent);
}

TEST_F(InputTest, LevelFollowsThePeakSinceTheLastSignal) {
    Input input = open(InputRole::solo_microphone);
    // The level is the peak in decibels on a scale from -60 to 0, clamped at both ends. A peak of
    // 0.1 is -20 dB, so (60 - 20) / 60 = 2/3; 0.0001 is -80 dB and gives 0, while 4.0 is +12 dB
    // and gives 1.
    const std::vector<std::pair<float, float>> table{{0.001f, 0.0f}, {1.0f, 1.0f}, {0.1f, 2.0f / 3}, {0.0001f, 0.0f}, {4.0f, 1.0f}};
    for (const auto & [peak, level] : table) {
        SCOPED_TRACE(peak);
        std::vector<float> block(2400, 0.0f);
        // One negative sample in an otherwise silent block: the peak has to be taken from absolute
        // values.
        block[100] = -peak;
        devices.deliver(block);
        input.receive(std::move(sounds.back()));
        // Reading the signal also starts a new peak. Without that, the 1.0 of the second row would
        // hide the 0.1 of the third.
        EXPECT_NEAR(input.signal().level, level, 1e-6);
    }
    EXPECT_EQ(input.signal().level, 0.0f);  // nothing since the last signal
    // A NaN sample must not reach the level, where it would spoil comparisons and the JSON.
    devices.deliver(std::vector<float>(2400, std::numeric_limits<float>::quiet_NaN()));
    input.receive(std::move(sounds.back()));
    EXPECT_EQ(input.signal().level, 0.0f);
    // An empty delivery is how a stream reports its own loss.
    devices.deliver(std::nullopt);
    input.receive(std::move(sounds.back()));
    const Signal lost = input.signal();
    EXPECT_EQ(lost.warning, InputWarning::missing);
    EXPECT_EQ(lost.level, 0.0f);
}

TEST(SignalJson, KeysInOrder) {
    EXPECT_EQ(serialize(Signal{"USB \"Рода\"", 0.25f, InputWarning::quiet, true}),
              R"({"microphone":"USB \"Рода\"","level":0.25,"warning":"quiet","heard":true})");
    EXPECT_EQ(serialize(Signal{"", 0.0f, std::nullopt, false}), R"({"microphone":"","level":0.0,"warning":null,"heard":false})");
    // The remaining names; "quiet" and null are covered by the whole strings above.
    for (const auto & [warning, name] : std::vector<std::pair<InputWarning, std::string>>{
             {InputWarning::missing, "missing"}, {InputWarning::silent, "silent"}, {InputWarning::loud, "loud"},
             {InputWarning::overrun, "overrun"}}) {
        EXPECT_NE(serialize(Signal{"m", 1.0f, warning, false}).find("\"warning\":\"" + name + "\""), std::string::npos);
    }
}

// A reader that falls behind (a slow disk, a source faster than real time) finds a few seconds
// waiting, never more, and hears of what was dropped for a few seconds after.
TEST_F(InputTest, ABacklogIsHeldToItsLimitAndAnOverrunIsReported) {
    auto [sender, receiver] = channel<Sound>();
    auto opened = Input::open(devices.opener(), InputRole::solo_microphone, "usb", sender, [](Sound sound) { return sound; },
                              clock.clock());
    ASSERT_TRUE(opened) << opened.error().message();
    Input & input = *opened;
    // A minute of a 44.1 kHz device at once, in blocks of 100 ms.
    for (int i = 0; i < 600; ++i) devices.deliver(std::vector<float>(4410, 0.1f));
    EXPECT_LE(receiver.waiting(), backlog_limit);
    // A block is 4410 frames as delivered and 4800 at 48 kHz, so a refused block leaves less than
    // 4800 frames of room. This rules out a limit that drops far too early.
    EXPECT_GT(receiver.waiting(), backlog_limit - 4800);
    // The stream's loss still gets through.
    devices.deliver(std::nullopt);
    std::size_t frames = 0;
    while (auto sound = receiver.try_recv()) frames += input.receive(std::move(*sound)).size();
    // The sum is taken after resampling, whose output need not match the waiting count to the
    // frame; 48 frames are 1 ms at 48 kHz.
    EXPECT_LE(frames, backlog_limit + 48);
    EXPECT_TRUE(input.lost());
    // Taking sounds out must give their room back, or blocks of the next stream would be refused.
    EXPECT_EQ(receiver.waiting(), 0u);
    // Both faults apply at this point, and the missing device outranks the overrun.
    EXPECT_EQ(input.signal().warning, InputWarning::missing);

    ASSERT_TRUE(input.switch_to("usb"));
    devices.deliver(std::vector<float>(4410, 0.1f));
    input.receive(std::move(*receiver.try_recv()));
    EXPECT_EQ(input.signal().warning, InputWarning::overrun);
    clock.advance(4900ms);
    // A new block before the second check, because after 4.9 s without one the microphone would
    // also be stale, its limit being 3 s.
    devices.deliver(std::vector<float>(4410, 0.1f));
    input.receive(std::move(*receiver.try_recv()));
    EXPECT_EQ(input.signal().warning, InputWarning::overrun);
    clock.advance(200ms);
    // 4.9 + 0.2 = 5.1 s after the drop the overrun is no longer reported.
    EXPECT_EQ(input.signal().warning, std::nullopt);
}

TEST_F(InputTest, BlocksOfAnOldStreamChangeNothing) {
    Input input = open(InputRole::solo_microphone);
    // From here stream 0 is the old one and stream 1 the current one; deliver() with an index of 0
    // speaks for the old.
    ASSERT_TRUE(input.switch_to("usb"));
    EXPECT_EQ(input.name(), "USB");
    EXPECT_FALSE(devices.running(0));
    devices.deliver(std::vector<float>(4800, 1.0f), 0);
    EXPECT_TRUE(input.receive(std::move(sounds.back())).empty());
    devices.deliver(std::nullopt, 0);
    input.receive(std::move(sounds.back()));
    EXPECT_FALSE(input.lost());
    // Had the old block been counted, its full-scale samples would show as level 1 and as heard.
    EXPECT_EQ(input.signal(), (Signal{"USB", 0.0f, std::nullopt, false}));
    // The new stream is resampled from its 44.1 kHz.
    devices.deliver(std::vector<float>(44100, 0.5f));
    // Compared with a new Resampler, so the switch must also start resampling afresh for the new
    // rate.
    EXPECT_EQ(input.receive(std::move(sounds.back())).size(), Resampler(44100, 48000).process(std::vector<float>(44100, 0.5f)).size());
}

TEST_F(InputTest, FailingSwitchKeepsTheOldStream) {
    Input input = open(InputRole::solo_microphone, "usb");
    // No device "gone" was plugged in. The new stream has to open before the old one is let go,
    // which is why stream 0 still runs and is still read below.
    const auto failed = input.switch_to("gone");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "выбранный микрофон не подключён");
    EXPECT_TRUE(devices.running(0));
    EXPECT_EQ(input.name(), "USB");
    devices.deliver(std::vector<float>(4410, 0.5f), 0);
    EXPECT_FALSE(input.receive(std::move(sounds.back())).empty());
}

TEST_F(InputTest, VanishedDeviceFallsBackToTheDefaultOnceASecond) {
    Input input = open(InputRole::solo_microphone, "usb");
    devices.unplug("usb");
    devices.deliver(std::nullopt);
    input.receive(std::move(sounds.back()));
    ASSERT_TRUE(input.lost());
    EXPECT_EQ(input.signal().warning, InputWarning::missing);

    // The retry instant starts at opening, so the first attempt comes at once.
    EXPECT_EQ(input.reconnect(), "Встроенный микрофон");
    ASSERT_EQ(devices.opened(), 2u);
    EXPECT_EQ(devices.requested(1), std::nullopt);
    EXPECT_EQ(input.reconnect(), std::nullopt);  // open: nothing to do

    // Lost again: the default is what it asks for now, and a second must pass between tries.
    devices.plug("usb", {"USB", 44100});
    devices.unplug("");
    devices.deliver(std::nullopt);
    input.receive(std::move(sounds.back()));
    // Counts failed tries too, unlike opened(), so it shows whether reconnect() touched the
    // devices at all.
    const std::size_t attempts = devices.attempts();
    clock.advance(999ms);
    EXPECT_EQ(input.reconnect(), std::nullopt);
    EXPECT_EQ(devices.attempts(), attempts);
    clock.advance(1ms);
    EXPECT_EQ(input.reconnect(), std::nullopt);
    EXPECT_EQ(devices.attempts(), attempts + 1);  // no id asked for: no fallback either
    EXPECT_TRUE(input.lost());
    devices.plug("", {"Встроенный микрофон"});
    // The failed try has restarted the wait, so another full second is needed.
    clock.advance(1000ms);
    EXPECT_EQ(input.reconnect(), std::nullopt);  // the same name: nothing to report
    EXPECT_FALSE(input.lost());
    EXPECT_EQ(devices.opened(), 3u);
}

TEST_F(InputTest, MarkAndResetOfHeard) {
    Input microphone = open(InputRole::solo_microphone);
    Input computer = open(InputRole::computer_sound);
    // The same two calls on both roles: resetting the meter forgets that a microphone was heard
    // but keeps it for the computer's sound.
    for (Input * input : {&microphone, &computer}) {
        input->mark_heard();
        input->reset_meter();
    }
    EXPECT_FALSE(microphone.signal().heard);
    EXPECT_TRUE(computer.signal().heard);
    // Recognised speech restarts the quiet run: 7 s of quiet, speech, 7 s more is not 8 s.
    feed(microphone, 0.002f, 7);
    microphone.mark_heard();
    feed(microphone, 0.002f, 7);
    const Signal signal = microphone.signal();
    EXPECT_TRUE(signal.heard);
    EXPECT_EQ(signal.warning, std::nullopt);
}

}  // namespace
