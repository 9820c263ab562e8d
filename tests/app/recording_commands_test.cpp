// The recording and device commands through the dispatcher, on hand-fed microphones.
#include "commands_kit.h"

#include <gtest/gtest.h>

namespace {

using namespace orvel;
using namespace orvel::test;
namespace fs = std::filesystem;

using RecordingCommands = CommandsTest;

// With no session and no check open, stopping and pausing are harmless no-ops that answer null,
// even for an id or number that was never given out. Only the microphone switch reports an error,
// since it has no stream to replace.
TEST_F(RecordingCommands, WithoutARecordingTheCommandsAnswerNothing) {
    EXPECT_EQ(call("recording"), "null");
    EXPECT_EQ(call("pause_recording", R"({"paused":true})"), "null");
    EXPECT_EQ(call("stop_recording", R"({"id":5})"), "null");
    EXPECT_EQ(call("switch_microphone", R"({"microphone":null})"), "error: запись уже закончена");
    EXPECT_EQ(call("stop_microphone_check", R"({"number":3})"), "null");
    EXPECT_EQ(call("microphone_allowed"), "true");
    EXPECT_EQ(call("computer_allowed"), "true");
    EXPECT_EQ(devices.attempts(), 0u);
}

// Checks and recordings draw streams from the same fake, so stream indexes and check numbers drift
// apart: stream 0 is check 0, stream 1 the recording, stream 2 check 1.
TEST_F(RecordingCommands, StartStopsTheCheckFirstAndASecondStartIsRefused) {
    EXPECT_EQ(call("check_microphone", "{}"), "0");
    ASSERT_TRUE(devices.running(0));
    // No microphone key: the system's default input.
    EXPECT_EQ(call("start_recording", R"({"title":"Встреча","model":"v4","call":false})"), "1");
    EXPECT_FALSE(devices.running(0));
    EXPECT_EQ(devices.requested(1), std::nullopt);
    EXPECT_EQ(call("recording"), "1");
    // The page's late stop of the old check changes nothing.
    EXPECT_EQ(call("stop_microphone_check", R"({"number":0})"), "null");
    EXPECT_TRUE(devices.running(1));

    EXPECT_EQ(call("check_microphone", R"({"microphone":null})"), "1");
    // The check is stopped before the recorder refuses, so even a refused start costs the page its
    // running check.
    EXPECT_EQ(call("start_recording", R"({"title":"Ещё","model":"multi","microphone":"usb","call":true})"),
              "error: запись уже идёт");
    EXPECT_FALSE(devices.running(2)) << "the second check was still stopped";
    EXPECT_TRUE(devices.running(1)) << "the running recording is untouched";
    // Two checks and one recording make three; the refused start opened no stream.
    EXPECT_EQ(devices.opened(), 3u);

    EXPECT_EQ(call("pause_recording", R"({"paused":false})"), "null");
    // Ten blocks of 4800 samples are one second at 48 kHz. The index 1 is needed because the
    // newest stream is the stopped check. Without any sound the stop would remove the row, and the
    // summary read below would be empty.
    for (int i = 0; i < 10; ++i) devices.deliver(std::vector<float>(4800, 0.25f), 1);
    EXPECT_EQ(call("stop_recording", R"({"id":1})"), "null");
    EXPECT_EQ(call("recording"), "null");
    EXPECT_EQ(must(store->summary(1))->status, Status::queued);
    EXPECT_FALSE(shell->events("recording").empty());
}

TEST_F(RecordingCommands, SwitchAndCheckOpenTheNamedMicrophone) {
    devices.plug("usb", {"USB"});
    record();
    EXPECT_EQ(call("switch_microphone", R"({"microphone":"usb"})"), "null");
    // The newest stream has the highest index, so this holds however many were opened before the
    // switch.
    EXPECT_EQ(devices.requested(devices.opened() - 1), "usb");
    EXPECT_EQ(call("switch_microphone", R"({"microphone":"bt"})"), "error: выбранный микрофон не подключён");
    EXPECT_EQ(call("check_microphone", R"({"microphone":"bt"})"), "error: выбранный микрофон не подключён");
}

TEST_F(RecordingCommands, ArgumentsAreReadBeforeAnyDeviceIsTouched) {
    const std::pair<const char *, const char *> cases[] = {
        {R"({"title":"x","model":"v5","call":false})",
         "error: invalid args `model` for command `start_recording`: unknown variant `v5`, expected one of `multi`, "
         "`v4` at line 1 column 25"},
        {R"({"title":"x","model":"v4"})", "error: command start_recording missing required key call"},
        {R"({"title":"x","model":"v4","microphone":7,"call":false})",
         "error: invalid args `microphone` for command `start_recording`: invalid type: integer `7`, expected a "
         "string at line 1 column 40"},
    };
    // Each case breaks one argument. A missing microphone key means the default input, but a
    // missing call is an error. The column is where the bad value ends: 25 is the closing quote of
    // "v5".
    for (const auto & [arguments, reply] : cases) EXPECT_EQ(call("start_recording", arguments), reply) << arguments;
    EXPECT_EQ(call("stop_microphone_check", R"({"number":-1})"),
              "error: invalid args `number` for command `stop_microphone_check`: invalid value: integer `-1`, "
              "expected u64 at line 1 column 12");
    EXPECT_EQ(devices.attempts(), 0u);
    EXPECT_EQ(call("recording"), "null");
}

}  // namespace
