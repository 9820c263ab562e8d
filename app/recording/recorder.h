// The recorder: the one owner of recordings in the user-interface process. At most one
// session runs at a time, on a thread of its own, and the recorder reaches it only through
// the session's message channel.
#pragma once

#include "app/recording/announce.h"
#include "app/threads/channel.h"
#include "app/recording/input.h"
#include "app/workers/live_pipe.h"
#include "app/jobs/queue.h"
#include "app/library/store.h"
#include "core/error.h"
#include "core/models.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace orvel {

namespace recording {

struct MicrophoneSound {
    Sound sound;
};
struct ComputerSound {
    Sound sound;
};
struct Pause {
    bool paused = false;  // false resumes
};
// Another microphone (none: the system default); the answer is the switch's outcome.
struct Switch {
    std::optional<std::string> microphone;
    std::promise<Result<>> reply;
};
struct Stop {};

// The only input of a session: the live worker's output as its reader sends it, the blocks of
// both inputs, and the commands.
using Message = std::variant<worker::Ready, worker::Heard, worker::Failed, worker::LiveEnded, MicrophoneSound,
                             ComputerSound, Pause, Switch, Stop>;

// Frames of 48 kHz in one hour.
inline constexpr std::uint64_t frames_per_hour = 48000ull * 3600;

struct Devices {
    Opener microphone;
    Opener computer;
    // The length limit counts hours of this many frames; tests make an hour short.
    std::uint64_t hour = frames_per_hour;
};

// The microphones and the computer's sound of the sound server.
Devices system_devices();

}  // namespace recording

class Recorder {
public:
    Recorder(std::shared_ptr<Store> store, std::shared_ptr<Queue> queue, recording::Announce announce,
             recording::Devices devices = recording::system_devices());
    // Stops a running session.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder & operator=(const Recorder &) = delete;

    // Opens the inputs, adds the row and starts the session; the transcript id once it runs.
    Result<std::int64_t> start(std::string title, Asr model, std::optional<std::string> microphone, bool call);
    // To the running session, if any (pause and resume).
    void send(recording::Message message);
    // The microphone of the running session; on failure the old one stays in use.
    Result<> switch_microphone(std::optional<std::string> microphone);
    // The id of the recording whose session still runs.
    std::optional<std::int64_t> current();
    // Ends the session, if any (at exit).
    void stop();
    // Ends the session of this id, if it is the one, and hands the row to the queue.
    Result<> stop_one(std::int64_t id);

private:
    struct Active {
        Sender<recording::Message> sender;
        std::thread thread;
        std::int64_t id = 0;
        std::shared_ptr<std::atomic<bool>> finished;
        std::shared_ptr<std::atomic<bool>> broken;  // the thread ended by an exception
    };

    static std::int64_t finish(Active active);

    std::shared_ptr<Store> store_;
    std::shared_ptr<Queue> queue_;
    recording::Devices devices_;
    recording::Announce announce_;
    std::mutex mutex_;
    std::optional<Active> active_;
};

}  // namespace orvel
