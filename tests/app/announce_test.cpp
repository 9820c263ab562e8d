// Recording announcements: the JSON of each update and one attention request per stretch of
// trouble.
#include "app/recording/announce.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace orvel;
using namespace orvel::recording;

// FakeShell keeps each emitted event with its payload and counts attention requests, so the tests
// can look at what an announcer sent. The first test compares the text from serialize directly.
// The other two pass updates through the callback from announcer(shell) and read the shell
// straight after, so they rely on delivery being finished when announce returns. FakeShell takes
// no lock, and its counters are read on the thread that announces.
class FakeShell : public Shell {
public:
    void emit(std::string_view event, const std::string & payload) override {
        events.emplace_back(event, payload);
    }
    void request_attention() override { ++requests; }

    std::vector<std::pair<std::string, std::string>> events;
    int requests = 0;
};

// Everything but the two warnings is fixed, so two states built here differ only in what the
// announcer judges as trouble. Without a second argument there is no computer track.
State state(std::optional<InputWarning> microphone, std::optional<Signal> computer = std::nullopt) {
    return State{5, 1000, false, Live::loading, Signal{"USB", 0.5f, microphone, false}, std::move(computer)};
}

TEST(RecordingUpdate, Json) {
    // The whole string is compared, which pins the order of the keys as well as their values. A
    // missing computer track is written as null and not left out.
    EXPECT_EQ(serialize(state(InputWarning::silent)),
              R"({"type":"state","id":5,"elapsedMs":1000,"paused":false,"live":"loading",)"
              R"("microphone":"USB","level":0.5,"warning":"silent","heard":false,"computer":null})");
    // The levels 0.5, 0.0 and 1.0 are exact in binary, so they print without a tail of float
    // digits.
    EXPECT_EQ(serialize(State{7, 0, true, Live::off, Signal{"m", 0.0f, std::nullopt, true},
                              Signal{"Звук компьютера", 1.0f, InputWarning::missing, false}}),
              R"({"type":"state","id":7,"elapsedMs":0,"paused":true,"live":"off",)"
              R"("microphone":"m","level":0.0,"warning":null,"heard":true,)"
              R"("computer":{"microphone":"Звук компьютера","level":1.0,"warning":"missing","heard":false}})");
    EXPECT_NE(serialize(State{1, 0, false, Live::ready, {}, {}}).find(R"("live":"ready")"), std::string::npos);
    // A phrase carries an id and a draft segment does not; an unknown speaker becomes null.
    EXPECT_EQ(serialize(Text{5, {Phrase{9, 0, 700, 0, "Привет"}}, {Segment{700, 900, std::nullopt, "ещё"}}}),
              R"({"type":"text","id":5,"phrases":[{"id":9,"start":0,"end":700,"speaker":0,"text":"Привет"}],)"
              R"("draft":[{"start":700,"end":900,"speaker":null,"text":"ещё"}]})");
    EXPECT_EQ(serialize(Text{5, {}, {}}), R"({"type":"text","id":5,"phrases":[],"draft":[]})");
    EXPECT_EQ(serialize(Switched{"USB"}), R"({"type":"switched","microphone":"USB"})");
    EXPECT_EQ(serialize(Stopped{5, std::nullopt}), R"({"type":"stopped","id":5,"error":null})");
    EXPECT_EQ(serialize(Stopped{5, "запись на диск: нет места"}), R"({"type":"stopped","id":5,"error":"запись на диск: нет места"})");
}

TEST(RecordingAnnouncer, OneAttentionRequestPerStretchOfTrouble) {
    auto shell = std::make_shared<FakeShell>();
    const Announce announce = announcer(shell);
    // Each of the 600 equal updates must reach the page, while only the first one asks for
    // attention.
    for (int tick = 0; tick < 600; ++tick) announce(state(InputWarning::silent));
    EXPECT_EQ(shell->requests, 1);
    ASSERT_EQ(shell->events.size(), 600u);
    EXPECT_EQ(shell->events.back().first, "recording");
    EXPECT_EQ(shell->events.back().second, serialize(state(InputWarning::silent)));

    // Other updates neither end nor start a stretch.
    announce(Text{5, {}, {}});
    // The microphone went from silent to missing with no healthy state between, so this is still
    // the first stretch and the count stays at 1.
    announce(state(InputWarning::missing));
    EXPECT_EQ(shell->requests, 1);
    // A quiet microphone is not trouble: it ends the stretch, and the missing one after it starts
    // a second.
    announce(state(InputWarning::quiet));
    announce(state(InputWarning::missing));
    EXPECT_EQ(shell->requests, 2);
    // No warning ends the second stretch. The loud warning that follows does not start a third, so
    // the count stays at 2.
    announce(state(std::nullopt));
    announce(Stopped{5, std::nullopt});
    announce(state(InputWarning::loud));
    EXPECT_EQ(shell->requests, 2);
}

TEST(RecordingAnnouncer, ComputerTrackCountsOnlyWhenMissing) {
    auto shell = std::make_shared<FakeShell>();
    const Announce announce = announcer(shell);
    const Signal silent{"Звук компьютера", 0.0f, InputWarning::silent, false};
    for (int tick = 0; tick < 600; ++tick) announce(state(std::nullopt, silent));
    EXPECT_EQ(shell->requests, 0);
    // The same track now turns missing: the first update raises the count to 1 and the repeat adds
    // nothing.
    Signal missing = silent;
    missing.warning = InputWarning::missing;
    announce(state(std::nullopt, missing));
    announce(state(std::nullopt, missing));
    EXPECT_EQ(shell->requests, 1);
}

}  // namespace
