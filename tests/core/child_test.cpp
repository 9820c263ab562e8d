// Child processes: statuses, pipes that no other child inherits, kill and reap.
#include "core/child.h"
#include "media_kit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace orvel;
using namespace orvel::test;

TEST(Child, StatusesAndStartFailures) {
    auto exited = Command("/bin/sh").args({"-c", "exit 3"}).spawn();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->wait()->code(), 3);
    EXPECT_EQ(exited->wait()->code(), 3);  // a second wait returns the same status
    EXPECT_FALSE(exited->kill());          // nothing to kill once reaped

    auto killed = Command("sleep").arg("600").spawn();  // found through PATH
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->kill());
    EXPECT_EQ(killed->wait()->signal(), SIGKILL);

    EXPECT_EQ(Command("/no/such/program").spawn().error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(Command("no-such-program-anywhere").spawn().error(), std::errc::no_such_file_or_directory);
}

TEST(Child, ALeaderTakesWhatItStartedWithItHoweverItEnds) {
    // The leader starts a grandchild and says its pid; then it ends by itself, is killed from
    // outside without its group, or is killed through the handle.
    const char * script = "sleep 600 >/dev/null & echo $!; read line";
    for (const int way : {0, 1, 2}) {
        SCOPED_TRACE(way);
        auto leader = Command("/bin/sh").args({"-c", script}).own_group().in(Stdio::pipe).out(Stdio::pipe).spawn();
        ASSERT_TRUE(leader);
        std::string line;
        for (char c = 0; c != '\n';) {
            ASSERT_EQ(leader->out().read(&c, 1).value_or(0), 1u);
            line += c;
        }
        const pid_t grandchild = std::stoi(line);
        if (way == 0) leader->in().reset();
        if (way == 1) ::kill(leader->pid(), SIGKILL);
        if (way == 2) {
            EXPECT_FALSE(leader->kill());
        }
        ASSERT_TRUE(leader->wait());
        EXPECT_TRUE(ends_soon(grandchild));
    }
    // Without a group of its own, a child's children are left alone.
    auto plain = Command("/bin/sh").args({"-c", "sleep 600 >/dev/null & echo $!"}).out(Stdio::pipe).spawn();
    ASSERT_TRUE(plain);
    auto out = PipeReader::start(std::move(plain->out()));
    ASSERT_TRUE(out);
    ASSERT_TRUE(plain->wait());
    const pid_t orphan = std::stoi(out->join());
    EXPECT_FALSE(ended(orphan));
    ::kill(orphan, SIGKILL);
}

TEST(Child, DroppedChildIsKilledAndReaped) {
    {
        auto child = Command("sleep").arg("600").spawn();
        ASSERT_TRUE(child);
        EXPECT_EQ(children().size(), 1u);
        Child moved = std::move(*child);
        auto other = Command("sleep").arg("600").spawn();
        moved = std::move(*other);  // the replaced child is killed too
        EXPECT_EQ(children().size(), 1u);
    }
    EXPECT_TRUE(children().empty());
}

TEST(Child, PipesReachTheirEndWhileOtherChildrenRun) {
    auto cat = Command("cat").in(Stdio::pipe).out(Stdio::pipe).spawn();
    ASSERT_TRUE(cat);
    // Started while cat's pipes are open: it must not hold them, or cat never sees the end.
    auto bystander = Command("sleep").arg("600").in(Stdio::null).spawn();
    ASSERT_TRUE(bystander);

    auto out = PipeReader::start(std::move(cat->out()));
    ASSERT_TRUE(out);
    const std::string text = "строка\n";
    ASSERT_EQ(write(cat->in().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    cat->in().reset();
    EXPECT_EQ(out->join(), text);
    EXPECT_TRUE(cat->wait()->success());
}

TEST(Child, AnEnvironmentDefaultYieldsToTheUsersOwnSetting) {
    const auto child_sees = [](const char * variable) {
        auto child = Command("/bin/sh").args({"-c", std::string("printf '%s %s' \"$") + variable + "\" \"$HOME\""})
                         .env_default(variable, "passive").out(Stdio::pipe).spawn();
        auto out = PipeReader::start(std::move(child->out()));
        EXPECT_TRUE(child->wait()->success());
        return out->join();
    };
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("ORVEL_CHILD_TEST_POLICY");
    EXPECT_EQ(child_sees("ORVEL_CHILD_TEST_POLICY"), "passive " + home);  // added, the rest passed on
    ::setenv("ORVEL_CHILD_TEST_POLICY", "active", 1);
    EXPECT_EQ(child_sees("ORVEL_CHILD_TEST_POLICY"), "active " + home);
    ::unsetenv("ORVEL_CHILD_TEST_POLICY");
}

}  // namespace
