// One capture source as a recording or the microphone check sees it: the microphone or the
// computer's sound, opened through an opener, brought to 48 kHz, metered, judged (missing,
// silent, quiet, too loud) and opened again when its device is lost. The device side lives
// behind the opener, so an Input is the same for both sources.
#pragma once

#include "app/threads/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "core/resample.h"

#include <atomic>
#include <chrono>
#include <cstddef>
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

// How much sound may wait for the thread that takes an input's blocks, in frames at the
// recording rate: a reader that falls behind (a slow disk, a source faster than real time) holds
// a few seconds, and the blocks beyond them are dropped and reported as an overrun.
inline constexpr std::size_t backlog_limit = 5 * recording_rate;

// One block from a device callback: mono samples at the device's rate, or none when the
// stream is lost, tagged with the generation of the stream that produced it.
struct Sound {
    std::optional<std::vector<float>> samples;
    std::uint64_t generation = 0;
    std::uint32_t rate = recording_rate;  // of the samples
};

// What a block weighs against the backlog limit: its length at the recording rate.
std::size_t backlog_weight(const Sound & sound);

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

// An overrun: blocks were dropped because their reader fell behind.
enum class InputWarning : std::uint8_t { missing, silent, quiet, loud, overrun };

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
    // Takes each Sound of the current and earlier streams, or drops it and says so; runs on
    // device threads.
    using BlockSink = std::function<bool(Sound)>;

    static Result<Input> open(Opener opener, InputRole role, std::optional<std::string> id, BlockSink sink,
                              Clock clock = std::chrono::steady_clock::now);

    // Each Sound wrapped by `wrap` and sent on the channel while what waits there stays within
    // the backlog limit; dropped beyond it and once the channel is closed.
    template <class Message, class Wrap>
    static Result<Input> open(Opener opener, InputRole role, std::optional<std::string> id, Sender<Message> sender,
                              Wrap wrap, Clock clock = std::chrono::steady_clock::now) {
        BlockSink sink = [sender = std::move(sender), wrap = std::move(wrap)](Sound sound) {
            const std::size_t weight = backlog_weight(sound);
            return sender.offer(wrap(std::move(sound)), weight, backlog_limit);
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
    // The judgement now; starts a new peak. An overrun is reported for a few seconds after
    // blocks were dropped, so that a short loss is seen too.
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
    // Blocks the sink dropped, counted on device threads.
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t dropped_seen_ = 0;
    std::optional<Instant> overrun_at_;
};

}  // namespace orvel
