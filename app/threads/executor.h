// The commands' asynchronous run time: a few worker threads for short tasks, and a blocking
// pool that grows for work that waits (dialogs, devices, database writes, a recording thread),
// so that a long wait never holds up the short tasks behind it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace orvel {

class Executor {
public:
    // `workers` task threads; the blocking pool starts empty, adds a thread whenever work
    // arrives and none is idle (at most `blocking_limit`, past which work waits its turn), and
    // lets a thread go after 10 seconds without work.
    explicit Executor(std::size_t workers = default_workers(), std::size_t blocking_limit = 64);
    // Runs what was handed over, then joins every thread.
    ~Executor();
    Executor(const Executor &) = delete;
    Executor & operator=(const Executor &) = delete;

    // A short task on a worker thread.
    void spawn(std::function<void()> task);
    // Work that may wait for long, on the blocking pool.
    void spawn_blocking(std::function<void()> work);

    // The machine's cores, at least 2 and at most 8.
    static std::size_t default_workers();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvel
