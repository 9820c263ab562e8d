// The parent's side of a live worker: the channel between threads (its weighed offers and a value
// sent ahead), and the two pipe threads against a stand-in child.
#include "app/threads/channel.h"
#include "app/workers/live_pipe.h"
#include "core/child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvel::worker::Block;
using orvel::worker::LiveOutput;

// Values come out in the order they were sent, and `recv` reports the close as `nullopt` only when
// the queue is empty and the last copy of the sender is gone.
TEST(ChannelBetweenThreads, ClosesOnceEverySenderIsGoneAndAfterWhatTheySent) {
    auto [sender, receiver] = orvel::channel<int>();
    orvel::Sender<int> copy = sender;
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_TRUE(sender.send(1));
    // Drops this handle only. `copy` still keeps the channel open, so the next send succeeds.
    sender.reset();
    EXPECT_TRUE(copy.send(2));
    // The thread owns a sender of its own, and joining it before the reads fixes the order as 1,
    // 2, 3.
    std::thread last([keep = copy]() mutable { keep.send(3); });
    last.join();
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.try_recv(), 2);
    EXPECT_EQ(receiver.recv(), 3);
    {
        // The last sender dies at the closing brace, which is what lets the `recv` below return
        // empty.
        const orvel::Sender<int> gone = std::move(copy);
    }
    EXPECT_EQ(receiver.recv(), std::nullopt);

    auto [to_nobody, dropped] = orvel::channel<int>();
    { const auto take = std::move(dropped); }
    // With the receiver destroyed, a send reports false even though the sender is still alive.
    EXPECT_FALSE(to_nobody.send(4));
}

// Uses `try_recv`, so it stops as soon as nothing waits, even while senders are alive; `recv`
// would wait there for more.
std::vector<int> drained(orvel::Receiver<int> & receiver) {
    std::vector<int> out;
    while (auto value = receiver.try_recv()) out.push_back(*value);
    return out;
}

TEST(ChannelBetweenThreads, OffersAreHeldToTheLimitOfWhatWaits) {
    auto [sender, receiver] = orvel::channel<int>();
    // The arguments are value, weight and limit. 6 + 4 = 10 still fits, while one more would make
    // 11 and is refused.
    EXPECT_TRUE(sender.offer(1, 6, 10));
    EXPECT_TRUE(sender.offer(2, 4, 10));
    EXPECT_FALSE(sender.offer(3, 1, 10));
    EXPECT_TRUE(sender.send(4));  // weighs nothing: a lost stream or a command always goes
    // Zero weight passes even at the full limit, since 10 + 0 does not exceed 10.
    EXPECT_TRUE(sender.offer(5, 0, 10));
    EXPECT_EQ(receiver.waiting(), 10u);
    EXPECT_EQ(receiver.try_recv(), 1);
    // Taking a value gives its weight back: 10 - 6 = 4, so an offer of 6 fits again.
    EXPECT_EQ(receiver.waiting(), 4u);
    EXPECT_TRUE(sender.offer(6, 6, 10));
    EXPECT_FALSE(sender.offer(7, 1, 10));
    EXPECT_EQ(drained(receiver), (std::vector<int>{2, 4, 5, 6}));
    EXPECT_EQ(receiver.waiting(), 0u);
    // Into an empty channel even a value heavier than the limit goes, and then nothing else.
    EXPECT_TRUE(sender.offer(8, 25, 10));
    EXPECT_FALSE(sender.offer(9, 1, 10));
    EXPECT_EQ(drained(receiver), std::vector<int>{8});
}

TEST(ChannelBetweenThreads, AValueSentFirstOvertakesWhatWaits) {
    auto [sender, receiver] = orvel::channel<int>();
    for (int i = 1; i <= 3; ++i) sender.offer(i, 1, 10);
    sender.send_first(0);
    EXPECT_EQ(receiver.recv(), 0);
    // Still the three offers of weight 1: the value sent first added nothing to the total.
    EXPECT_EQ(receiver.waiting(), 3u);
    EXPECT_EQ(drained(receiver), (std::vector<int>{1, 2, 3}));
}

// A child from a shell script, with both pipe threads around it; what the session would
// receive is collected until the reader lets go of its channel.
struct Pipes {
    // Stays empty when the shell could not be started, so each test asserts it before going on.
    std::optional<orvel::Child> child;
    orvel::Sender<Block> blocks;
    orvel::Receiver<LiveOutput> events;

    // Delegates so that both channels exist before the members are initialised; each is then split
    // between this object and a pipe thread.
    explicit Pipes(const std::string & script, std::vector<std::string> arguments = {})
        : Pipes(script, std::move(arguments), orvel::channel<Block>(), orvel::channel<LiveOutput>()) {}

    // Blocks until the last sender of events is gone, so it returns only after the reading has
    // ended.
    std::vector<LiveOutput> received() {
        std::vector<LiveOutput> out;
        while (auto event = events.recv()) out.push_back(std::move(*event));
        return out;
    }

private:
    Pipes(const std::string & script, std::vector<std::string> arguments,
          std::pair<orvel::Sender<Block>, orvel::Receiver<Block>> samples,
          std::pair<orvel::Sender<LiveOutput>, orvel::Receiver<LiveOutput>> outputs)
        : blocks(std::move(samples.first)), events(std::move(outputs.second)) {
        // By default, writing to a pipe whose reader has exited would kill the whole test process;
        // ignored, the write fails with an error instead.
        std::signal(SIGPIPE, SIG_IGN);  // as the application does
        orvel::Command command("/bin/sh");
        // The word after the script becomes `$0`, so the caller's arguments start at `$1`.
        command.args({"-c", script, "sh"}).in(orvel::Stdio::pipe).out(orvel::Stdio::pipe).err(orvel::Stdio::null);
        for (std::string & argument : arguments) command.arg(std::move(argument));
        auto started = command.spawn();
        if (!started) return;
        child.emplace(std::move(*started));
        // Local on purpose: once the constructor returns, only the reader's callback holds a
        // sender. One kept as a member would make `received()` wait forever.
        const orvel::Sender<LiveOutput> session = std::move(outputs.first);
        EXPECT_TRUE(orvel::worker::write_live_input(std::move(child->in()), job, std::move(samples.second)));
        EXPECT_TRUE(orvel::worker::read_live_output(std::move(child->out()),
                                                    [session](LiveOutput event) { session.send(std::move(event)); }));
    }

public:
    static constexpr const char * job = R"({"models":"/m","model":"v4","call":true})";
};

TEST(LivePipeThreads, JobLineAndSamplesGoInEventsComeOutAndTheEndOnce) {
    const orvel::test::TempDir dir;
    const orvel::worker::Heard heard{{{0, 400, 0, "Да."}}, {{400, 900, 1, "ну"}}};
    // `cat` runs until its input closes, so the three lines are printed only after all samples
    // have been saved. The middle one is no event and is skipped, leaving ready, heard and the
    // end.
    Pipes pipes("cat > \"$1\"; printf '%s\\n' '\"ready\"' 'не событие' \"$2\"",
                {(dir / "input").string(), orvel::worker::serialize(heard)});
    ASSERT_TRUE(pipes.child);
    pipes.blocks.send({1.0f, -2.0f});
    pipes.blocks.send({0.5f});
    // Without this `cat` would never finish and `received()` would hang.
    pipes.blocks.reset();  // the session is over: the writer closes the child's input

    const std::vector<LiveOutput> events = pipes.received();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<orvel::worker::Ready>(events[0]));
    const auto * got = std::get_if<orvel::worker::Heard>(&events[1]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->done, heard.done);
    EXPECT_EQ(got->draft, heard.draft);
    EXPECT_TRUE(std::holds_alternative<orvel::worker::LiveEnded>(events[2]));

    // The child's exit also means that the file is complete before it is read.
    ASSERT_TRUE(pipes.child->wait()->success());
    std::ifstream written(dir / "input", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(written), {}};
    // The length is given because the literal contains zero bytes. The floats follow the job line
    // as raw little-endian bytes with nothing between blocks: 1.0 is 00 00 80 3f.
    EXPECT_EQ(bytes, std::string(Pipes::job) + "\n" + std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f", 12));
}

TEST(LivePipeThreads, OutputThatIsNotUtf8EndsTheReading) {
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8. Unlike a line that is merely no
    // event, it stops the reader, so the valid line after it is not reported.
    Pipes pipes("printf '\"ready\"\\n\\377\\n\"ready\"\\n'");
    ASSERT_TRUE(pipes.child);
    const std::vector<LiveOutput> events = pipes.received();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<orvel::worker::Ready>(events[0]));
    EXPECT_TRUE(std::holds_alternative<orvel::worker::LiveEnded>(events[1]));
}

TEST(LivePipeThreads, AWorkerThatDiesEndsTheWriterAtItsNextWrite) {
    Pipes pipes("exit 0");
    ASSERT_TRUE(pipes.child);
    // Waiting first makes sure that the child's end of the pipe is closed, so a later write is
    // bound to fail.
    ASSERT_TRUE(pipes.child->wait()->success());
    // Once the writer has failed to write, it lets go of the channel and sending fails.
    while (pipes.blocks.send(Block(orvel::worker::block_samples))) std::this_thread::sleep_for(1ms);
    const std::vector<LiveOutput> events = pipes.received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<orvel::worker::LiveEnded>(events[0]));
}

}  // namespace
