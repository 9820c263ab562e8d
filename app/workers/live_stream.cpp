/*
 * Feeds live recognition from a byte stream: a detached reader passes whole blocks into a channel,
 * and the recognition loop gathers them, runs a step and emits changed text. The channel lets
 * reading go on while a step is busy.
 */
#include "app/workers/live_stream.h"

#include "app/threads/detached.h"
#include "common/audio.h"
#include "core/live.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace orvel::worker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds shortest_interval = std::chrono::milliseconds(800);

// Floats to collect before a step: the interval's worth of samples per channel.
std::size_t target_floats(std::chrono::nanoseconds interval, bool call) {
    // Multiplying before dividing keeps fractions of a second, which whole seconds would round to
    // zero.
    const auto samples = static_cast<std::size_t>(interval.count() * audio::sample_rate / 1'000'000'000);
    return call ? samples * 2 : samples;
}

}  // namespace

Result<Receiver<Block>> live(std::FILE * in) {
    auto [sender, receiver] = channel<Block>();
    auto started = start_detached(
        [in, sender = std::move(sender)] {
            for (;;) {
                auto block = read_block(in);
                // Nobody else is told: the parent closed the input to stop us.
                if (!block) std::_Exit(0);
                // A failed send means the receiver is gone, so only this thread ends.
                if (!sender.send(std::move(*block))) return;
            }
        },
        "не удалось запустить чтение звука");
    if (!started) return failure(started);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

Result<> recognize_live(Receiver<Block> & blocks, Recognizer & recognizer, bool call, const LiveEmit & emit) {
    Live live(call);
    std::chrono::nanoseconds interval = shortest_interval;
    Heard last;
    for (;;) {
        const std::size_t target = target_floats(interval, call);
        // Blocks are pushed whole, so a step may get slightly more than the target.
        for (std::size_t pushed = 0; pushed < target;) {
            auto block = blocks.recv();
            if (!block) return {};
            live.push(*block);
            pushed += block->size();
        }
        // Whatever arrived meanwhile goes into this step too.
        while (auto block = blocks.try_recv()) live.push(*block);

        const Clock::time_point began = Clock::now();
        auto phrases = live.step(recognizer);
        if (!phrases) return failure(phrases);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began);
        // A 1 s step makes the next wait gather 2 s of audio; a 0.3 s step falls back to the 800
        // ms minimum.
        interval = std::max(shortest_interval, 2 * took);

        Heard heard{std::move(phrases->committed), std::move(phrases->draft)};
        // `last` starts empty, so nothing is emitted until a step finds text.
        if (heard.done == last.done && heard.draft == last.draft) continue;
        emit(heard);
        last = std::move(heard);
    }
}

}  // namespace orvel::worker
