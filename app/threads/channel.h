// A channel between threads: sending never waits, so a producer on a device callback or a pipe
// is never held up by a slow consumer. A producer that may outrun its consumer offers its values
// with a weight instead, and what waits is held to a limit of weight by dropping new values. Any
// number of senders (copies of one Sender), one Receiver. The channel closes for the receiver
// once every sender is gone and what they sent has been taken, and for the senders once the
// receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvel {

namespace channel_detail {

template <class T>
struct Item {
    T value;
    std::size_t weight = 0;
};

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Item<T>> queue;
    std::size_t weight = 0;  // of what waits in the queue
    std::size_t senders = 1;
    bool receiving = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Sender(const Sender & other) : state_(other.state_) {
        if (state_) {
            const std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender && other) noexcept = default;
    Sender & operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const { return put(std::move(value), 0, 0, false); }

    // Sends unless the value's weight would take what waits beyond `limit`; a value of no weight,
    // or one that finds nothing waiting, always goes. False when it was dropped.
    bool offer(T value, std::size_t weight, std::size_t limit) const { return put(std::move(value), weight, limit, false); }

    // Ahead of everything that waits, as a request to stop must be.
    bool send_first(T value) const { return put(std::move(value), 0, 0, true); }

    // Lets go of this sender now, as its destruction would.
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            const std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

private:
    bool put(T value, std::size_t weight, std::size_t limit, bool first) const {
        if (!state_) return false;
        {
            const std::lock_guard lock(state_->mutex);
            if (!state_->receiving) return false;
            if (weight > 0 && state_->weight > 0 && state_->weight + weight > limit) return false;
            channel_detail::Item<T> item{std::move(value), weight};
            if (first) state_->queue.push_front(std::move(item));
            else state_->queue.push_back(std::move(item));
            state_->weight += weight;
        }
        state_->arrived.notify_one();
        return true;
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver && other) noexcept = default;
    Receiver & operator=(Receiver && other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver &) = delete;
    Receiver & operator=(const Receiver &) = delete;
    ~Receiver() { close(); }

    // Waits for the next value; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take();
    }

    struct Timed {
        std::optional<T> value;  // none when the time ran out or the channel is closed
        bool closed = false;     // closed and empty
    };

    // Waits for the next value until `deadline` at the latest.
    template <class Clock, class Duration>
    Timed recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
        Timed out;
        if (state_->queue.empty()) {
            out.closed = state_->senders == 0;
        } else {
            out.value.emplace(pop());
        }
        return out;
    }

    // The next value if one is waiting; never waits.
    std::optional<T> try_recv() {
        const std::lock_guard lock(state_->mutex);
        return take();
    }

    // The weight of what waits.
    std::size_t waiting() const {
        const std::lock_guard lock(state_->mutex);
        return state_->weight;
    }

private:
    std::optional<T> take() {
        if (state_->queue.empty()) return std::nullopt;
        return pop();
    }

    // The first value of a queue that holds one.
    T pop() {
        T value(std::move(state_->queue.front().value));
        state_->weight -= state_->queue.front().weight;
        state_->queue.pop_front();
        return value;
    }

    void close() {
        if (!state_) return;
        const std::lock_guard lock(state_->mutex);
        state_->receiving = false;
        state_->queue.clear();
        state_->weight = 0;
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvel
