// Child processes: statuses, pipes that no other child inherits, kill and reap.
#include "core/child.h"
#include "media_kit.h"

#include <gtest/gtest.h>

#include <csignal>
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

}  // namespace
