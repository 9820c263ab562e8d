/*
 * Drives the command dispatcher with a small table of made-up commands and pins down the JSON text
 * of the replies. A test hands dispatch a name, parsed arguments and a labelled replier; the body
 * runs on an executor thread, and its reply lands in a locked list that the test waits on. Replies
 * may come in any order, so tests that make several calls at once match them by label or sort them
 * first. The last tests go round the dispatcher: they check how a request body is split into name
 * and arguments, and how the executor spreads and finishes its work.
 */
#include "app/ipc/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvel::commands {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Reply; a failed comparison then shows the JSON itself.
void PrintTo(const Reply & reply, std::ostream * out) { *out << (reply.ok ? "ok " : "error ") << reply.json; }
}  // namespace orvel::commands

namespace {

using namespace std::chrono_literals;
using orvel::Executor;
using orvel::Result;
using orvel::commands::Arguments;
using orvel::commands::Command;
using orvel::commands::Context;
using orvel::commands::Dispatcher;
using orvel::commands::Json;
using orvel::commands::Reading;
using orvel::commands::Reply;
using orvel::commands::Runs;
using orvel::commands::Work;
namespace json = orvel::json;

// The replies of a test's calls, in the order they came, from whatever thread.
class Replies {
public:
    // The replier keeps a pointer to this object, so the object must outlive whatever executor may
    // still call it.
    orvel::commands::Replier take(std::string label) {
        return [this, label = std::move(label)](Reply reply) {
            {
                // The lock ends before the notify below, so a woken waiter does not run straight
                // into a mutex still held.
                const std::lock_guard lock(mutex_);
                got_.emplace_back(label, std::move(reply));
            }
            arrived_.notify_all();
        };
    }

    // Waits for the total since the object was made, not for new replies, and gives back a copy of
    // them all. After one earlier reply, wait(2) returns that one at index 0 and the new one at
    // index 1.
    std::vector<std::pair<std::string, Reply>> wait(std::size_t count) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(arrived_.wait_for(lock, 10s, [&] { return got_.size() >= count; })) << "replies missing";
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, Reply>> got_;
};

// Malformed JSON in a test makes value() throw here, so it is not mistaken for a refusal by the
// dispatcher.
std::shared_ptr<const json::Value> args(std::string_view text) {
    return std::make_shared<const json::Value>(json::parse(text).value());
}

const orvel::commands::Argument id_argument{.key = "id", .type = "number", .expected = "i64"};

// Bodies of the shapes the real commands have, each doing what its test needs.
const Command test_table[] = {
    {"stop_recording", Runs::pool, "", Reading({id_argument},
     [](const Context &, Arguments & a) -> Result<Work> {
         // The number is read before the work is made, and the work captures it by value, because
         // the body runs after this function has returned.
         const std::int64_t id = a.get(0, json::read_i64);
         return std::move(a).result(orvel::commands::work([id] { return Result<std::int64_t>(id); }));
     })},
    {"nested", Runs::task, "", Reading({},
     [](const Context &, Arguments &) -> Result<Work> {
         return orvel::commands::work([]() -> Result<> {
             // The added context goes in front of the inner text, so the reply reads "снаружи:
             // внутри".
             return orvel::fail(orvel::Error("внутри").context("снаружи"));
         });
     })},
    {"nothing", Runs::task, "", Reading({},
     [](const Context &, Arguments &) -> Result<Work> { return orvel::commands::work([] { return Result<>(); }); })},
    {"throws", Runs::pool, "", Reading({},
     [](const Context &, Arguments &) -> Result<Work> {
         return orvel::commands::work([]() -> Result<> { throw std::runtime_error("сбой"); });
     })},
    {"sleeps", Runs::pool, "", Reading({},
     [](const Context &, Arguments &) -> Result<Work> {
         return orvel::commands::work([] {
             // Two seconds is far above the 100 ms that the waiting test allows, so a reply held
             // up by this body cannot pass by luck.
             std::this_thread::sleep_for(2s);
             return Result<>();
         });
     })},
    {"recording", Runs::task, "", Reading({},
     [](const Context &, Arguments &) -> Result<Work> {
         // An empty optional is written as null, the same reply as a result without a value.
         return orvel::commands::work([] { return Result<std::optional<std::int64_t>>(std::nullopt); });
     })},
};

class DispatcherThreads : public testing::Test {
protected:
    Replies replies;
    // Goes first, so that no reply reaches `replies` once it is gone.
    Executor executor{2};
};

TEST_F(DispatcherThreads, KnowsExactlyTheNamesOfItsTable) {
    const Dispatcher real(orvel::commands::table(), Context{}, executor);
    // Answered at once on the dispatcher's thread, whatever the arguments.
    std::optional<Reply> inline_reply;
    ASSERT_TRUE(real.dispatch("calls_supported", args(R"({"x":[1]})"), [&](Reply r) { inline_reply = r; }));
    EXPECT_EQ(inline_reply, (Reply{true, "true"}));
    // Names match exactly: another case, a trailing space or an empty name is refused by the
    // return value, which leaves the caller to answer with not_found.
    for (const char * name : {"Calls_supported", "calls_supported ", "", "nope"}) {
        EXPECT_FALSE(real.dispatch(name, args("{}"), replies.take(name))) << name;
    }
    EXPECT_EQ(orvel::commands::not_found("Calls_supported"), (Reply{false, R"("Command Calls_supported not found")"}));
}

TEST_F(DispatcherThreads, ReadsArgumentsByKeyBeforeAnyBodyRuns) {
    const Dispatcher dispatcher(test_table, Context{}, executor);
    // A column counts the characters up to the end of the offending token: {"id":null is 10 long,
    // and {"id":"7" is 9. A repeated key is refused where its second name ends, {"id":1,"id" being
    // 12. A key the command does not know is ignored.
    const std::pair<const char *, Reply> cases[] = {
        {R"({"id":7})", {true, "7"}},
        {R"({"id":7,"other":"x"})", {true, "7"}},
        {"{}", {false, R"("command stop_recording missing required key id")"}},
        {R"({"id":null})", {false, R"("invalid args `id` for command `stop_recording`: invalid type: null, expected i64 at line 1 column 10")"}},
        {R"({"id":"7"})", {false, R"("invalid args `id` for command `stop_recording`: invalid type: string \"7\", expected i64 at line 1 column 9")"}},
        {R"({"id":1.5})", {false, R"("invalid args `id` for command `stop_recording`: invalid type: floating point `1.5`, expected i64 at line 1 column 9")"}},
        {R"({"id":1,"id":2})", {false, R"("duplicate field `id` at line 1 column 12")"}},
    };
    for (const auto & [text, expected] : cases) {
        ASSERT_TRUE(dispatcher.dispatch("stop_recording", args(text), replies.take(text)));
    }
    for (const auto & [label, reply] : replies.wait(std::size(cases))) {
        // With two pool calls under way the order is open, so the request text serves as the label
        // that leads back to the expected reply.
        const auto it = std::ranges::find_if(cases, [&](const auto & c) { return c.first == label; });
        EXPECT_EQ(reply, it->second) << label;
    }
}

TEST_F(DispatcherThreads, RepliesTheResultOrTheWholeErrorChain) {
    const Dispatcher dispatcher(test_table, Context{}, executor);
    ASSERT_TRUE(dispatcher.dispatch("nested", args("{}"), replies.take("nested")));
    ASSERT_TRUE(dispatcher.dispatch("nothing", args("{}"), replies.take("nothing")));
    ASSERT_TRUE(dispatcher.dispatch("recording", args("{}"), replies.take("recording")));
    auto got = replies.wait(3);
    // The three calls finish in no fixed order; sorting by label makes the comparison below
    // stable.
    std::ranges::sort(got, {}, &std::pair<std::string, Reply>::first);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, Reply>>{
                       {"nested", {false, R"("снаружи: внутри")"}},
                       {"nothing", {true, "null"}},
                       {"recording", {true, "null"}},
                   }));
}

TEST_F(DispatcherThreads, ThreadsOfABodyThatThrowsGoOnServing) {
    const Dispatcher dispatcher(test_table, Context{}, executor);
    ASSERT_TRUE(dispatcher.dispatch("throws", args("{}"), replies.take("throws")));
    EXPECT_EQ(replies.wait(1).at(0).second, (Reply{false, R"("команда throws прервалась: сбой")"}));
    ASSERT_TRUE(dispatcher.dispatch("stop_recording", args(R"({"id":3})"), replies.take("next")));
    // The list still holds the reply to the throwing call, so the new one is the second.
    EXPECT_EQ(replies.wait(2).at(1).second, (Reply{true, "3"}));
}

TEST_F(DispatcherThreads, AWaitingPoolBodyHoldsUpNoTaskThreads) {
    // A single task thread makes the test strict: if a sleeping body took it, "recording" could
    // not answer for two seconds. As a local it is also destroyed before the fixture's `replies`.
    Executor one_worker(1);
    const Dispatcher dispatcher(test_table, Context{}, one_worker);
    ASSERT_TRUE(dispatcher.dispatch("sleeps", args("{}"), replies.take("sleeps")));
    ASSERT_TRUE(dispatcher.dispatch("sleeps", args("{}"), replies.take("sleeps")));
    std::this_thread::sleep_for(50ms);  // both bodies are on the pool now
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(dispatcher.dispatch("recording", args("{}"), replies.take("recording")));
    const auto first = replies.wait(1).at(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(first.first, "recording");
    // Both sleepers must still reply, so the quick answer was not bought by dropping them.
    EXPECT_EQ(replies.wait(3).size(), 3u);
}

TEST_F(DispatcherThreads, ConcurrentCallsOfOneCommandEachGetTheirReply) {
    // Two calls meet inside their bodies, so both must be running at once.
    std::mutex mutex;
    std::condition_variable met;
    int inside = 0;
    const Command search[] = {
        {"search", Runs::pool, "", Reading({id_argument}, [&](const Context &, Arguments & a) -> Result<Work> {
             const std::int64_t id = a.get(0, json::read_i64);
             return std::move(a).result(orvel::commands::work([&, id] {
                 std::unique_lock lock(mutex);
                 ++inside;
                 met.notify_all();
                 // If calls of one command ran one after another, the first would time out here
                 // and reply with an error instead of hanging the test.
                 const bool both = met.wait_for(lock, 10s, [&] { return inside == 2; });
                 return both ? Result<std::int64_t>(id) : orvel::fail("один");
             }));
         })}};
    const Dispatcher dispatcher(search, Context{}, executor);
    ASSERT_TRUE(dispatcher.dispatch("search", args(R"({"id":1})"), replies.take("1")));
    ASSERT_TRUE(dispatcher.dispatch("search", args(R"({"id":2})"), replies.take("2")));
    replies.wait(2);
    std::this_thread::sleep_for(50ms);  // time for a reply too many
    // This returns at once with everything received, so a third reply would make the list differ
    // from the expected two.
    auto got = replies.wait(2);
    std::ranges::sort(got, {}, &std::pair<std::string, Reply>::first);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, Reply>>{{"1", {true, "1"}}, {"2", {true, "2"}}}));
}

TEST(IpcRequest, ReadsTheNameAndAnObjectOfArguments) {
    const auto full = orvel::commands::read_request(R"({"cmd":"get","args":{"id":3}})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->name, "get");
    ASSERT_EQ(full->arguments->members.size(), 1u);
    // Arguments left out and arguments given as null both become an empty object, so commands
    // without arguments need no special case.
    for (const char * body : {R"({"cmd":"list"})", R"({"cmd":"list","args":null})"}) {
        const auto bare = orvel::commands::read_request(body);
        ASSERT_TRUE(bare) << body;
        EXPECT_EQ(bare->arguments->kind, json::Value::Kind::object) << body;
    }
    const std::pair<const char *, const char *> bad[] = {
        {"", "invalid IPC request: "},
        {R"(["get",{}])", "invalid IPC request: invalid type: sequence, expected IPC request"},
        {R"({"args":{}})", "invalid IPC request: missing field `cmd`"},
        {R"({"cmd":"get","args":[1]})", "invalid IPC request: invalid type: sequence, expected a map"},
        {R"({"cmd":"get","cmd":"list"})", "invalid IPC request: duplicate field `cmd`"},
    };
    // Only the start is compared: for the empty body just the common prefix is fixed, not the
    // words that follow it.
    for (const auto & [body, start] : bad) {
        const auto request = orvel::commands::read_request(body);
        ASSERT_FALSE(request) << body;
        EXPECT_TRUE(request.error().message().starts_with(start)) << request.error().message();
    }
}

TEST(ExecutorThreads, BlockingPoolGrowsToItsLimitAndRunsEverythingHandedOver) {
    // Lives outside the block, so it is read only after the executor's destructor has finished the
    // work; it is atomic because several threads add to it.
    std::atomic<int> done{0};
    {
        std::mutex mutex;
        std::condition_variable all_in;
        int inside = 0;
        // Five jobs that wait for each other finish only when five threads run them at once. The
        // executor goes first, once every job is done.
        Executor executor(1, 5);
        for (int i = 0; i < 5; ++i) {
            executor.spawn_blocking([&] {
                std::unique_lock lock(mutex);
                ++inside;
                all_in.notify_all();
                if (all_in.wait_for(lock, 10s, [&] { return inside == 5; })) ++done;
            });
        }
        // Past the limit work waits its turn, and the destructor still runs it.
        for (int i = 0; i < 3; ++i) executor.spawn_blocking([&] { ++done; });
        // These go to the one task thread rather than the pool. The total is 5 that met, 3 past
        // the limit and 3 here, which makes 11.
        for (int i = 0; i < 3; ++i) executor.spawn([&] { ++done; });
    }
    EXPECT_EQ(done, 11);
}

}  // namespace
