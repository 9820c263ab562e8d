/*
 * Starts, steers and ends recording sessions, each run by run_session on its own thread. start
 * builds the channel and the Setup, then waits for the session's answer; afterwards the session is
 * reached by messages alone. The two flags are shared between thread and recorder, so they outlive
 * whichever lets go first. mutex_ guards active_ and stays held while a session is joined.
 */
#include "app/recording/recorder.h"

#include "app/recording/computer.h"
#include "app/recording/microphone.h"
#include "app/threads/reply.h"
#include "app/recording/take.h"

#include <array>
#include <iostream>
#include <system_error>

namespace orvel {

namespace recording {

Devices system_devices() { return Devices{microphone::open, computer::open, frames_per_hour}; }

}  // namespace recording

Recorder::Recorder(std::shared_ptr<Store> store, std::shared_ptr<Queue> queue, recording::Announce announce,
                   recording::Devices devices)
    : store_(std::move(store)), queue_(std::move(queue)), devices_(std::move(devices)), announce_(std::move(announce)) {}

Recorder::~Recorder() { stop(); }

Result<std::int64_t> Recorder::start(std::string title, Asr model, std::optional<std::string> microphone, bool call) {
    const std::lock_guard lock(mutex_);
    // A session that ended by itself stays in active_ until it is replaced or stopped, so the flag
    // decides here, not the mere presence of an entry.
    if (active_ && !active_->finished->load()) return fail("запись уже идёт");
    auto [sender, messages] = channel<recording::Message>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto broken = std::make_shared<std::atomic<bool>>(false);
    recording::Setup setup{sender,
                           std::move(title),
                           std::move(microphone),
                           store_,
                           queue_,
                           devices_.microphone,
                           announce_,
                           call ? std::optional<Opener>(devices_.computer) : std::nullopt,
                           model,
                           devices_.hour,
                           {},
                           std::move(messages),
                           finished};
    auto started = start_answering<std::int64_t>(
        [setup = std::move(setup), finished, broken](std::promise<Result<std::int64_t>> reply) mutable {
            setup.reply = std::move(reply);
            try {
                recording::run_session(std::move(setup));
            } catch (...) {
                // An exception leaving the thread's function would terminate the process. It is
                // only noted here, and finish prints it after the join.
                broken->store(true);
            }
            // A session that ran has already set this before announcing its end; this line covers
            // inputs that failed to open and exceptions.
            finished->store(true);
        },
        "запись не запустилась");
    if (!started) return failure(started);
    const std::int64_t id = started->value;
    // Assigning over a joinable std::thread would terminate the process. With finished already
    // set, the old thread has little left to do and is not waited for.
    if (active_) active_->thread.detach();  // a session that ended by itself
    active_ = Active{std::move(sender), std::move(started->thread), id, std::move(finished), std::move(broken)};
    return id;
}

void Recorder::send(recording::Message message) {
    const std::lock_guard lock(mutex_);
    if (active_) active_->sender.send(std::move(message));
}

Result<> Recorder::switch_microphone(std::optional<std::string> microphone) {
    std::promise<Result<>> reply;
    // The future must be taken before the promise moves into the message.
    auto answer = reply.get_future();
    // Without a session the message, and with it the promise, is let go unanswered.
    send(recording::Switch{std::move(microphone), std::move(reply)});
    // send has released the mutex by now, so other calls can proceed while the device is being
    // switched.
    return await_reply(answer, "запись уже закончена");
}

std::optional<std::int64_t> Recorder::current() {
    const std::lock_guard lock(mutex_);
    if (active_ && !active_->finished->load()) return active_->id;
    return std::nullopt;
}

void Recorder::stop() {
    const std::lock_guard lock(mutex_);
    if (active_) finish(*std::exchange(active_, std::nullopt));
}

Result<> Recorder::stop_one(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    if (active_ && active_->id == id) finish(*std::exchange(active_, std::nullopt));
    constexpr std::array<Status, 1> recording{Status::recording};
    // Only a row still marked as recording is moved to queued. The session was joined first, so if
    // its own ending has already changed the row, the queue is not woken a second time.
    auto changed = store_->transition(id, recording, Status::queued, std::nullopt);
    if (!changed) return failure(changed);
    if (*changed) {
        queue_->wake();
        queue_->changed(id);
    }
    return {};
}

std::int64_t Recorder::finish(Active active) {
    // Ahead of the sound that waits, which the session then writes for a moment at most.
    active.sender.send_first(recording::Stop{});
    active.thread.join();
    // Read after the join, when the thread can no longer change it.
    if (active.broken->load()) std::cerr << "запись " << active.id << " прервалась\n";
    return active.id;
}

}  // namespace orvel
