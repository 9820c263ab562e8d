// The commands as the page calls them: the real table, JSON in and JSON out, over an App of a
// private folder with hand-fed microphones, a queue whose thread starts only when a test asks,
// fake workers, and a fake shell that keeps every dialog, clipboard text, opened file and event.
#pragma once

#include "app/ipc/commands.h"
#include "app/host/app.h"
#include "capture_kit.h"
#include "fake_shell.h"
#include "queue_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

class CommandsTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        devices.plug("", {"Встроенный микрофон"});
        computer.plug("", {"Звук компьютера"});
    }
    void TearDown() override {
        // The bodies still running go first, then the state they use.
        dispatcher.reset();
        executor.reset();
        app.reset();
        QueueTest::TearDown();
    }

    // The App of what the test has set up so far; made by the first call.
    App & the_app() {
        if (!app) make_app();
        return *app;
    }

    // The reply: its JSON, or "error: " and the error's text.
    std::future<std::string> begin(std::string_view name, std::string_view arguments = "{}") {
        the_app();
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        auto parsed = json::parse(arguments);
        EXPECT_TRUE(parsed) << arguments;
        const bool taken = dispatcher->dispatch(
            name, std::make_shared<const json::Value>(parsed.value_or(json::Value{json::Value::Kind::object})),
            [promise](commands::Reply reply) { promise->set_value(text_of(reply)); });
        if (!taken) promise->set_value("not a command");
        return future;
    }
    std::string call(std::string_view name, std::string_view arguments = "{}") {
        auto future = begin(name, arguments);
        if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << name << " never replied";
            return "no reply";
        }
        return future.get();
    }

    static std::string text_of(const commands::Reply & reply) {
        if (reply.ok) return reply.json;
        auto text = json::parse(reply.json);
        return "error: " + (text ? text->text : reply.json);
    }

    // Whether `holds` came true within a minute.
    static bool eventually(const std::function<bool()> & holds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!holds()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // An imported item whose job finished with `segments` and `names`.
    std::int64_t finished(std::string_view title, const std::vector<Segment> & segments = {},
                          const Speakers & names = {}, const std::string & source = "") {
        const auto id = must(store->add(title, source, Asr::v4));
        constexpr Status queued[] = {Status::queued};
        EXPECT_TRUE(must(store->transition(id, queued, Status::running, std::nullopt)));
        EXPECT_TRUE(must(store->finish(id, segments, names)));
        return id;
    }

    // A second of a tone as the item's stored audio (or at `path`).
    void tone(const std::filesystem::path & path) const {
        const std::string command = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac '" +
                                    path.string() + "' </dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // A recording under way on the fake default microphone, a second of it delivered.
    std::int64_t record() {
        const std::string id = call("start_recording", R"({"title":"Запись","model":"v4","call":false})");
        EXPECT_EQ(call("recording"), id);
        for (int i = 0; i < 10; ++i) devices.deliver(std::vector<float>(4800, 0.25f));
        return std::stoll(id);
    }

    FakeDevices devices;
    FakeDevices computer;
    // Set before the first call: what the App is made of beyond the fixture's folders.
    std::string worker_body = "cat > /dev/null";
    std::size_t blocking_limit = 64;
    update::Settings update_settings;
    Catalogue catalogue = Catalogue::built_in();
    http::Settings hub_http;

    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(dir / "unused");
    std::shared_ptr<App> app;

private:
    void make_app() {
        auto records = std::make_shared<Folder>(this->records(), store);
        auto jobs = std::make_shared<Queue>(store, records, Paths{fake_worker(worker_body), models(), audio()},
                                            queue_events(shell));
        auto recorder = std::make_shared<Recorder>(store, jobs, recording::announcer(shell),
                                                   recording::Devices{devices.opener(), computer.opener()});
        auto check = std::make_shared<MicrophoneCheck>(
            devices.opener(), [shell = shell](const Signal & signal) { shell->emit("microphone", serialize(signal)); });
        auto lock = must(DataLock::take(dir.path()));
        app = std::make_shared<App>(store, jobs, records, recorder, check,
                                    std::make_shared<update::Updates>(update_settings),
                                    std::make_shared<Downloads>(models(), catalogue, hub_http), std::move(*lock));
        executor = std::make_unique<Executor>(2, blocking_limit);
        dispatcher = std::make_unique<commands::Dispatcher>(commands::table(), commands::Context{app, shell}, *executor);
    }

    std::unique_ptr<Executor> executor;
    std::unique_ptr<commands::Dispatcher> dispatcher;
};

// The events' numbers, each a share from 0 to 1.
inline std::vector<double> shares(const std::vector<std::string> & payloads) {
    std::vector<double> out;
    for (const std::string & payload : payloads) out.push_back(std::stod(payload));
    return out;
}

inline void expect_rising_to_one(const std::vector<double> & values) {
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(std::ranges::is_sorted(values) && std::ranges::adjacent_find(values) == values.end());
    EXPECT_GT(values.front(), 0.0);
    EXPECT_EQ(values.back(), 1.0);
}

}  // namespace orvel::test
