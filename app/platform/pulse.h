// Our layer over the PulseAudio client API (also served by PipeWire): the sources and sinks
// of the sound server, and the recording of one source. A Connection owns its own event
// thread; every callback it is given runs on that thread, and none runs once the
// Connection is gone. The server is the one the client library finds by itself
// (PULSE_SERVER, else the user's runtime folder); it is never started for us.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::pulse {

// Sample formats a recording delivers, always in the machine's byte order; s24 is packed in
// three bytes.
enum class Sample : std::uint8_t { u8, s16, s24, s32, f32 };

struct Spec {
    Sample sample = Sample::f32;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
};

struct Source {
    std::string name;
    std::string description;
    bool monitor = false;  // the monitor of a sink: what it plays
    // The source's own format, rate and channels, or none for a sample format we do not
    // read (a-law, µ-law), which `format` names.
    std::optional<Spec> spec;
    std::string format;
};

struct Sink {
    std::string name;
    std::string monitor;  // the name of its monitor source
    std::uint32_t rate = 0;
};

struct Server {
    std::string default_source;  // empty when there is none
    std::string default_sink;
};

// Fragments of a recording, as they arrive.
using Data = std::function<void(std::span<const std::byte>)>;
// The server ended the recording (its source went away, the server went away), with its
// reason; called once.
using Lost = std::function<void(const std::string &)>;

class Connection {
public:
    // Errors carry the client library's reason.
    static Result<Connection> open();

    Connection(Connection &&) noexcept;
    Connection & operator=(Connection &&) noexcept;
    ~Connection();

    // Every source, in the server's order, monitors included.
    Result<std::vector<Source>> sources();
    // None when the server has no source of that name.
    Result<std::optional<Source>> source(const std::string & name);
    Result<Server> server();
    Result<std::optional<Sink>> sink(const std::string & name);

    // Records the source in the given spec, never moved to another source (so a source that
    // goes away ends the recording instead). Once per connection.
    Result<> record(const std::string & source, const Spec & spec, Data data, Lost lost);

    // Calls `changed` once when the server's default sink is no longer `sink`, or its rate
    // changed: the server's change events drive it, so it notices at once.
    Result<> watch_default_sink(const Sink & sink, std::function<void()> changed);

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvel::pulse
