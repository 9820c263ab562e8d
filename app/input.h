// One capture source as a recording or the microphone check sees it: the microphone or the
// computer's sound, opened through an opener, brought to 48 kHz, metered, judged (missing,
// silent, quiet, too loud) and opened again when its device is lost. The device side lives
// behind the opener, so an Input is the same for both sources.
#pragma once

#include "app/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "core/resample.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

// The rate of every recording.
inline constexpr std::uint32_t recording_rate = 48000;

// One block from a device callback: mono samples at the device's rate, or none when the
// stream is lost, tagged with the generation of the stream that produced it.
struct Sound {
    std::optional<std::vector<float>> samples;
    std::uint64_t generation = 0;
};

// An open device stream; releasing it stops the capture, and no callback runs after that.
class Stream {
public:
    virtual ~Stream() = default;
};

struct Capture {
    std::string name;
    std::unique_ptr<Stream> stream;
    std::uint32_t rate = recording_rate;  // of the blocks, Hz
};

// Called on the device's thread with each block, or with none once the stream is lost.
using DataCallback = std::function<void(std::optional<std::vector<float>>)>;

// Opens a device by id (none: the system default).
using Opener = std::function<Result<Capture>(std::optional<std::string>, DataCallback)>;

enum class InputRole : std::uint8_t { solo_microphone, call_microphone, computer_sound };

enum class InputWarning : std::uint8_t { missing, silent, quiet, loud };

// The judgement the front end shows.
struct Signal {
    std::string microphone;  // device name
    float level = 0;         // 0 to 1
    std::optional<InputWarning> warning;
    bool heard = false;

    bool operator==(const Signal &) const = default;
};

// The keys microphone, level, warning, heard, written into an object already begun.
void write_signal_fields(json::Writer & out, const Signal & signal);
void write_signal(json::Writer & out, const Signal & signal);
std::string serialize(const Signal & signal);

class Input {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Takes each Sound of the current and earlier streams; runs on device threads.
    using BlockSink = std::function<void(Sound)>;

    static Result<Input> open(Opener opener, InputRole role, std::optional<std::string> id, BlockSink sink,
                              Clock clock = std::chrono::steady_clock::now);

    // Each Sound wrapped by `wrap` and sent on the channel; dropped once the channel is closed.
    template <class Message, class Wrap>
    static Result<Input> open(Opener opener, InputRole role, std::optional<std::string> id, Sender<Message> sender,
                              Wrap wrap, Clock clock = std::chrono::steady_clock::now) {
        BlockSink sink = [sender = std::move(sender), wrap = std::move(wrap)](Sound sound) {
            sender.send(wrap(std::move(sound)));
        };
        return open(std::move(opener), role, std::move(id), std::move(sink), std::move(clock));
    }

    Input(Input &&) noexcept = default;
    Input & operator=(Input &&) noexcept = default;

    // Opens the device as a new stream; on failure the old stream keeps running.
    Result<> switch_to(std::optional<std::string> id);
    // The block at 48 kHz, metered; nothing for a block of another stream or a lost stream.
    std::vector<float> receive(Sound sound);
    // While lost, at most once a second: the requested device again, else the default. The
    // new device's name when it differs from the one before.
    std::optional<std::string> reconnect();
    // The judgement now; starts a new peak.
    Signal signal();
    // A fresh start for the meter (after a switch, on pause).
    void reset_meter();
    // Speech was recognised on this track.
    void mark_heard();

    const std::string & name() const { return name_; }
    bool lost() const { return !stream_; }

private:
    using Instant = std::chrono::steady_clock::time_point;

    Input(Opener opener, InputRole role, BlockSink sink, Clock clock);
    void meter(const std::vector<float> & samples);
    std::optional<InputWarning> judge() const;

    std::string name_;
    Resampler resampler_{recording_rate, recording_rate};
    std::optional<std::string> requested_;
    std::unique_ptr<Stream> stream_;
    Instant last_block_;
    Instant retry_at_;
    // The meter: 50 ms blocks that continue across calls.
    std::uint64_t block_count_ = 0;
    std::uint64_t silence_run_ = 0;
    std::uint64_t quiet_run_ = 0;
    float block_squares_ = 0;
    float block_peak_ = 0;
    float peak_ = 0;  // since the last signal
    std::uint32_t clip_score_ = 0;
    InputRole role_;
    bool heard_ = false;
    Opener opener_;
    std::shared_ptr<BlockSink> sink_;
    Clock clock_;
    std::uint64_t generation_ = 0;
};

}  // namespace orvel
