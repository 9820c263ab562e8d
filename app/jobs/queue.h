// The job queue: one thread that turns queued items into transcripts one at a time, each in a
// batch worker child of our own executable, and tells the front end about every change.
#pragma once

#include "app/records_folder/folder.h"
#include "app/library/paths.h"
#include "app/library/store.h"
#include "core/child.h"
#include "core/error.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace orvel {

namespace queue {

// An item's row changed.
struct Changed {
    std::int64_t id = 0;
    bool operator==(const Changed &) const = default;
};

// The running worker reported how far it is.
struct Progress {
    std::int64_t id = 0;
    float value = 0;
    bool operator==(const Progress &) const = default;
};

// A records-folder copy or a failed job's status could not be written.
struct NotSaved {
    std::string error;
    bool operator==(const NotSaved &) const = default;
};

using Update = std::variant<Changed, Progress, NotSaved>;

// {"type":"changed","id":…}, {"type":"progress","id":…,"value":…}, {"type":"notSaved","error":…}
std::string serialize(const Update & update);

// Where updates go: the shell sends them to the front end as the event `queue`.
class Sink {
public:
    virtual ~Sink() = default;
    // Called on the queue thread, never with the queue's state locked.
    virtual void send(const Update & update) = 0;
};

// The job being transcribed, as the item list shows it.
struct Running {
    std::int64_t id = 0;
    float progress = 0;
};

}  // namespace queue

class Queue {
public:
    // `paths.executable` is started with `--worker` for every job.
    Queue(std::shared_ptr<Store> store, std::shared_ptr<Folder> folder, Paths paths, std::shared_ptr<queue::Sink> sink);
    // Stops the running worker and the thread. The item it was transcribing stays running in
    // the library, so the next start queues it again.
    ~Queue();
    Queue(const Queue &) = delete;
    Queue & operator=(const Queue &) = delete;

    // Starts the queue thread, which first makes one pass over the waiting items. Once only.
    void start();
    // There is new work.
    void wake();
    // Stops the worker of item `id` if it is the one running: closes its input, and kills it
    // when it is still alive 2 seconds later.
    void kill(std::int64_t id);
    std::optional<queue::Running> running() const;
    // Tells the front end that item `id` changed, as the queue's own changes are told.
    void changed(std::int64_t id) { send(queue::Changed{id}); }

    const Paths & paths() const { return paths_; }

private:
    struct Current {
        Child child;
        std::int64_t id = 0;
        float progress = 0;
    };
    struct Transcript;

    void run();
    // The store error that stopped the pass, told on standard error unless the pass before it
    // stopped so too; `room` is what the disk had before the last claim.
    Result<> drain(bool stalled, std::optional<std::uint64_t> & room);
    void process(const Summary & item);
    Result<Transcript> transcribe(const Summary & item);
    Result<std::vector<Segment>> run_worker(std::int64_t id, const std::filesystem::path & source, const std::string & job);
    std::string finish_worker();
    void close_input();
    void save_forgotten();
    void save_to_folder(std::int64_t id);
    bool stopping() const;
    void send(const queue::Update & update) { sink_->send(update); }

    std::shared_ptr<Store> store_;
    std::shared_ptr<Folder> folder_;
    Paths paths_;
    std::shared_ptr<queue::Sink> sink_;

    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::optional<Current> current_;
    bool wake_ = true;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvel
