// The microphone check: one Input on a thread of its own whose Signal is reported ten times
// a second. At most one check runs; a new one replaces the old, and a stop names the check
// it means, so a late stop of an older check leaves a newer one running.
#pragma once

#include "app/threads/channel.h"
#include "app/recording/input.h"
#include "core/error.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace orvel {

struct CheckStop {};
using CheckMessage = std::variant<Sound, CheckStop>;

class MicrophoneCheck {
public:
    // Called on the check's thread; set-up emits the signal as the event `microphone`.
    using Report = std::function<void(const Signal &)>;

    MicrophoneCheck(Opener opener, Report report);
    ~MicrophoneCheck();
    MicrophoneCheck(const MicrophoneCheck &) = delete;
    MicrophoneCheck & operator=(const MicrophoneCheck &) = delete;

    // Stops the running check and starts one on the device (none: the default); its number,
    // counted from 0, once the device is open.
    Result<std::uint64_t> start(std::optional<std::string> id);
    // Stops the running check when it is the one numbered (any, without a number).
    void stop(std::optional<std::uint64_t> number);

private:
    struct Running {
        Sender<CheckMessage> sender;
        std::uint64_t number = 0;
        std::thread thread;
    };

    static void finish(Running running);

    Opener opener_;
    Report report_;
    std::mutex mutex_;
    std::optional<Running> running_;
    std::uint64_t next_ = 0;
};

}  // namespace orvel
