// A recording session: the thread that opens the inputs, adds the row and the WAV file,
// starts the live worker when it can, then writes, meters, feeds and announces until it is
// stopped or stops itself, and hands the row to the queue.
#pragma once

#include "app/recording/recorder.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace orvel::recording {

struct Setup {
    Sender<Message> sender;  // for the inputs and the live worker's reader
    std::string title;
    std::optional<std::string> microphone;
    std::shared_ptr<Store> store;
    std::shared_ptr<Queue> queue;
    Opener microphone_opener;
    Announce announce;
    std::optional<Opener> computer_opener;  // a call
    Asr model;
    std::uint64_t hour = frames_per_hour;
    std::promise<Result<std::int64_t>> reply;
    Receiver<Message> messages;
    // Set once the session is over, before its end is announced, so that whoever heard of
    // the end finds the recorder free.
    std::shared_ptr<std::atomic<bool>> ended;
};

// The session thread: answers the set-up on `reply`, then runs until the end.
void run_session(Setup setup);

// A sample as written: clamped to [−1, 1], times 32767, rounded half away from zero; NaN is 0.
std::int16_t pcm16(float sample);

}  // namespace orvel::recording
