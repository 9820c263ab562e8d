// What a recording tells the front end: its state ten times a second, the live text, a change
// of microphone and its end, each as the event `recording`; and, once at the start of each
// stretch of trouble with an input, a request for the user's attention.
#pragma once

#include "app/desktop.h"
#include "app/recording/input.h"
#include "app/library/records.h"
#include "core/transcript.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel {

namespace recording {

enum class Live : std::uint8_t { loading, ready, off };

struct State {
    std::int64_t id = 0;
    std::int64_t elapsed_ms = 0;
    bool paused = false;
    Live live = Live::off;
    Signal microphone;
    std::optional<Signal> computer;  // a call's second track
};

struct Text {
    std::int64_t id = 0;
    std::vector<Phrase> phrases;  // as stored just now
    std::vector<Segment> draft;
};

// The microphone input went on with a device of another name.
struct Switched {
    std::string microphone;
};

struct Stopped {
    std::int64_t id = 0;
    std::optional<std::string> error;  // the whole chain
};

using Update = std::variant<State, Text, Switched, Stopped>;

// {"type":"state",…}, {"type":"text",…}, {"type":"switched",…}, {"type":"stopped",…}
std::string serialize(const Update & update);

// Called on the session thread with every update.
using Announce = std::function<void(const Update &)>;

// The sink set-up gives the recorder: each update as the event `recording`; a state with a
// missing or silent microphone, or a missing computer track, asks for attention once until
// a state without trouble comes.
Announce announcer(std::shared_ptr<Shell> shell);

}  // namespace recording
}  // namespace orvel
