/*
 * Runs one input on a thread of its own and reports its signal until it is told to stop. The
 * thread receives sound and the stop through one channel, so it waits in a single place. Both
 * start and stop end a check through finish, and they hold mutex_ until the thread has joined, so
 * two checks never overlap.
 */
#include "app/recording/microphone_check.h"

#include "app/threads/reply.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace orvel {

namespace {

void check(Opener opener, MicrophoneCheck::Report report, std::optional<std::string> id,
           Sender<CheckMessage> sender, Receiver<CheckMessage> messages, std::promise<Result<std::monostate>> reply) {
    auto input = Input::open(opener, InputRole::solo_microphone, std::move(id), std::move(sender),
                             [](Sound sound) { return CheckMessage(std::move(sound)); });
    const bool opened = bool(input);
    // Answered before the loop begins, because start waits for this result while holding the
    // mutex.
    reply.set_value(opened ? Result<std::monostate>{} : failure(input));
    if (!opened) return;
    // A deadline already due makes the first report come at once instead of after 100 ms.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        auto message = messages.recv_until(deadline);
        if (message.closed || (message.value && std::holds_alternative<CheckStop>(*message.value))) return;
        if (message.value) input->receive(std::get<Sound>(std::move(*message.value)));
        // Sound arriving before the deadline is only taken in. The next deadline is counted from
        // the end of a report, so a slow one delays its successors instead of causing a burst.
        if (std::chrono::steady_clock::now() < deadline) continue;
        input->reconnect();
        report(input->signal());
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
}

}  // namespace

MicrophoneCheck::MicrophoneCheck(Opener opener, Report report)
    : opener_(std::move(opener)), report_(std::move(report)) {}

MicrophoneCheck::~MicrophoneCheck() { stop(std::nullopt); }

Result<std::uint64_t> MicrophoneCheck::start(std::optional<std::string> id) {
    const std::lock_guard lock(mutex_);
    // The old check is joined before the new one opens its device. If the new one then fails, no
    // check is running and no number is used up.
    if (running_) finish(*std::exchange(running_, std::nullopt));
    auto [sender, messages] = channel<CheckMessage>();
    auto started = start_answering<std::monostate>(
        [opener = opener_, report = report_, id = std::move(id), sender, messages = std::move(messages)](
            std::promise<Result<std::monostate>> reply) mutable {
            check(std::move(opener), std::move(report), std::move(id), std::move(sender), std::move(messages), std::move(reply));
        },
        "проверка микрофона не запустилась");
    if (!started) return failure(started);
    const std::uint64_t number = next_++;
    running_ = Running{std::move(sender), number, std::move(started->thread)};
    return number;
}

void MicrophoneCheck::stop(std::optional<std::uint64_t> number) {
    const std::lock_guard lock(mutex_);
    if (running_ && (!number || *number == running_->number)) finish(*std::exchange(running_, std::nullopt));
}

void MicrophoneCheck::finish(Running running) {
    // Put ahead of waiting sound so that the join is short. The report runs on the joined thread,
    // so it must not stop its own check.
    running.sender.send_first(CheckStop{});
    running.thread.join();
}

}  // namespace orvel
