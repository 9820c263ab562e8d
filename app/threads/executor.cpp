/*
 * Runs queued closures on two sets of threads that share one State under one mutex. Fixed workers
 * take short tasks from one queue, while blocking threads are started on demand, take work from
 * the other and leave when idle. Both kinds count in `pending` from hand-over until the closure
 * has run and been destroyed. The destructor relies on that count: it drains first, then sets
 * `closing`, then waits for the threads to go.
 */
#include "app/threads/executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvel {

using namespace std::chrono_literals;

struct Executor::State {
    std::mutex mutex;
    std::condition_variable tasks_ready;
    std::condition_variable blocking_ready;
    std::condition_variable settled;  // nothing pending, or a blocking thread ended
    std::deque<std::function<void()>> tasks;
    std::deque<std::function<void()>> blocking;
    std::size_t pending = 0;  // handed over and not finished, both kinds
    std::size_t blocking_threads = 0;
    std::size_t blocking_idle = 0;
    std::size_t blocking_limit = 0;
    bool closing = false;
    std::vector<std::thread> workers;

    // Takes the mutex itself, so the caller must not hold it; blocking threads already do and
    // count down inline.
    void finished() {
        const std::lock_guard lock(mutex);
        if (--pending == 0) settled.notify_all();
    }
};

Executor::Executor(std::size_t workers, std::size_t blocking_limit) : state_(std::make_shared<State>()) {
    state_->blocking_limit = std::max<std::size_t>(blocking_limit, 1);
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        // A plain pointer is enough here: the destructor joins the workers before `state_` goes.
        state_->workers.emplace_back([state = state_.get()] {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(state->mutex);
                    state->tasks_ready.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
                    if (state->tasks.empty()) return;
                    task = std::move(state->tasks.front());
                    state->tasks.pop_front();
                }
                task();
                task = nullptr;  // the task's captures go before it counts as finished
                state->finished();
            }
        });
    }
}

Executor::~Executor() {
    std::unique_lock lock(state_->mutex);
    // A running task still counts, so whatever it spawns is added before the count can reach zero
    // and is waited for too.
    state_->settled.wait(lock, [&] { return state_->pending == 0; });
    state_->closing = true;
    state_->tasks_ready.notify_all();
    state_->blocking_ready.notify_all();
    // A worker needs the mutex to wake and return, so joining with it held would hang.
    lock.unlock();
    for (std::thread & worker : state_->workers) worker.join();
    lock.lock();
    state_->settled.wait(lock, [&] { return state_->blocking_threads == 0; });
}

void Executor::spawn(std::function<void()> task) {
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->pending;
        state_->tasks.push_back(std::move(task));
    }
    state_->tasks_ready.notify_one();
}

void Executor::spawn_blocking(std::function<void()> work) {
    const std::lock_guard held(state_->mutex);
    ++state_->pending;
    state_->blocking.push_back(std::move(work));
    // A notified thread stays counted as idle until it gets the mutex back, so idle threads are
    // weighed against the whole queue. With one idle, a first job gives 1 >= 1 and wakes it; a
    // second arriving at once gives 1 >= 2, and another thread starts.
    if (state_->blocking_idle >= state_->blocking.size()) {
        state_->blocking_ready.notify_one();
        return;
    }
    // At the limit no wake-up is needed: a busy thread checks the queue before it sleeps again.
    if (state_->blocking_threads >= state_->blocking_limit) return;
    ++state_->blocking_threads;
    // Detached and owning the state, so that a thread leaving after its idle time needs no
    // one to join it.
    std::thread([state = state_] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            ++state->blocking_idle;
            const bool woken = state->blocking_ready.wait_for(lock, 10s, [&] {
                return state->closing || !state->blocking.empty();
            });
            --state->blocking_idle;
            // False after 10 seconds without work; an empty queue after a wake-up means closing.
            if (!woken || state->blocking.empty()) break;
            std::function<void()> job = std::move(state->blocking.front());
            state->blocking.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (--state->pending == 0) state->settled.notify_all();
        }
        --state->blocking_threads;
        state->settled.notify_all();
    }).detach();
}

std::size_t Executor::default_workers() {
    // An unknown core count is reported as 0 and becomes 2; 16 becomes 8.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

}  // namespace orvel
