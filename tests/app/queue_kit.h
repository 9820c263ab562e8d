// A queue over a real store and records folder in a private folder, run against fake workers:
// shell scripts written by the test that log the job line they get and print scripted events.
#pragma once

#include "app/host/process.h"
#include "app/jobs/queue.h"
#include "app/jobs/protocol.h"
#include "store_fixture.h"
#include "support/wav_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::test {

// Keeps every update and lets the test wait for one.
class RecordingSink : public queue::Sink {
public:
    void send(const queue::Update & update) override {
        {
            const std::lock_guard lock(mutex_);
            updates_.push_back(update);
        }
        changed_.notify_all();
    }

    std::vector<queue::Update> updates() const {
        const std::lock_guard lock(mutex_);
        return updates_;
    }

    // Waits (a minute at most, then fails) until `ready` holds for the updates so far.
    void wait(const std::function<bool(const std::vector<queue::Update> &)> & ready) {
        std::unique_lock lock(mutex_);
        const bool met = changed_.wait_for(lock, std::chrono::minutes(1), [&] { return ready(updates_); });
        ASSERT_TRUE(met) << "the queue never got there";
    }

    // Until `count` changes of item `id` were sent: with the claim and the end of its job
    // among them, the job is over.
    void wait_changes(std::int64_t id, std::size_t count) {
        wait([&](const std::vector<queue::Update> & all) { return changes(all, id) >= count; });
    }

    static std::size_t changes(const std::vector<queue::Update> & all, std::int64_t id) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [id](const queue::Update & u) {
            const auto * changed = std::get_if<queue::Changed>(&u);
            return changed != nullptr && changed->id == id;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<queue::Update> updates_;
};

class QueueTest : public StoreTest {
protected:
    void SetUp() override {
        prepare_process();
        std::filesystem::create_directories(audio());
        std::filesystem::create_directories(models());
        store = std::make_shared<Store>(open());
        install_models();
    }

    void TearDown() override { queue.reset(); }

    std::filesystem::path audio() const { return dir / "audio"; }
    std::filesystem::path models() const { return dir / "models"; }
    std::filesystem::path records() const { return dir / "records"; }
    std::filesystem::path jobs_log() const { return dir / "jobs.log"; }
    std::filesystem::path item(std::int64_t id, const char * extension) const {
        return audio() / (std::to_string(id) + extension);
    }

    // The catalogue's files at their sizes, holding nothing.
    void install_models() {
        const Catalogue & catalogue = Catalogue::built_in();
        for (const ModelFile * file : {&catalogue.diariser, &catalogue.multi, &catalogue.v4}) {
            std::ofstream(file->path(models())).close();
            std::filesystem::resize_file(file->path(models()), file->size);
        }
    }

    // A worker that logs its job line to jobs.log and then runs `body`; $audio is the M4A path
    // of the job and $part its unfinished name.
    std::filesystem::path fake_worker(const std::string & body) {
        const auto path = dir / "worker.sh";
        std::ofstream(path) << "#!/bin/sh\nIFS= read -r job\nprintf '%s\\n' \"$job\" >> '" << jobs_log().string()
                            << "'\naudio=$(printf '%s' \"$job\" | sed 's/.*\"audio\":\"\\([^\"]*\\)\".*/\\1/')\n"
                            << "part=\"${audio%.m4a}.part\"\n"
                            << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    void start(const std::string & body) {
        folder = std::make_shared<Folder>(records(), store);
        queue = std::make_unique<Queue>(store, folder, Paths{fake_worker(body), models(), audio()}, sink);
        queue->start();
    }

    std::vector<worker::Job> jobs() const {
        std::vector<worker::Job> found;
        std::ifstream in(jobs_log());
        for (std::string line; std::getline(in, line);) found.push_back(worker::parse_job(line).value());
        return found;
    }

    Summary summary(std::int64_t id) { return must(store->summary(id)).value(); }

    // A finished recording waiting for its job.
    std::int64_t queued_recording() {
        const auto id = must(store->add_recording("запись", Asr::v4));
        must(store->finish_recording(id, 1000));
        return id;
    }

    // One recording through a worker that ends its job without a change of its own.
    Summary run_one(const std::string & body) {
        const auto id = queued_recording();
        start(body);
        sink->wait_changes(id, 2);
        queue.reset();
        return summary(id);
    }

    std::shared_ptr<Store> store;
    std::shared_ptr<Folder> folder;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Queue> queue;
};

}  // namespace orvel::test
