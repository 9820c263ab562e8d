// GTK and WebKit are used from the main thread only; other threads hand their work over.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <utility>

namespace orvel::shell {

// Runs `work` on the thread of the main loop: at once when called there, else soon after.
void on_main(std::function<void()> work);

// Starts `start` on the main thread and waits for the answer it passes to its callback, which
// may come later from the main loop (a dialog's response). Nothing when the main loop let go of
// the work without answering. Not from the main thread itself.
template <class T>
std::optional<T> ask_main(std::function<void(std::function<void(T)>)> start) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    on_main([start = std::move(start), promise]() mutable {
        start([promise](T value) { promise->set_value(std::move(value)); });
    });
    try {
        return answer.get();
    } catch (const std::future_error &) {
        return std::nullopt;
    }
}

}  // namespace orvel::shell
