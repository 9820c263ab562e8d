// The records that cross the pipes between the user-interface process and its workers:
// one JSON line per record, and after a live job's line the raw sample stream.
#pragma once

#include "common/audio.h"
#include "core/encode.h"
#include "core/error.h"
#include "core/models.h"
#include "core/transcript.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::worker {

// The encoding preset of a job's audio copy; `call` also selects two-track recognition.
using media::Quality;

// The batch worker's only input line.
struct Job {
    std::filesystem::path source;
    Quality quality = Quality::copy;
    std::filesystem::path audio;   // the copy to make
    std::filesystem::path models;  // folder of the catalogue's model files
    Asr model;
};

// The source was decoded: its length and waveform peaks.
struct Audio {
    std::int64_t duration_ms = 0;
    std::vector<std::uint8_t> peaks;

    bool operator==(const Audio &) const = default;
};

// Fraction of the whole job done, 0 to 1.
struct Progress {
    float fraction = 0;

    bool operator==(const Progress &) const = default;
};

struct Done {
    std::vector<Segment> segments;
};

// The whole error chain, outermost text first.
struct Failed {
    std::string text;

    bool operator==(const Failed &) const = default;
};

using Event = std::variant<Audio, Progress, Done, Failed>;

// The live worker's first input line; a call's samples carry two interleaved channels.
struct LiveJob {
    std::filesystem::path models;
    Asr model;
    bool call = false;
};

// The model is loaded and samples are being processed.
struct Ready {
    bool operator==(const Ready &) const = default;
};

// `done` is committed for good; `draft` is replaced by the next Heard.
struct Heard {
    std::vector<Segment> done;
    std::vector<Segment> draft;
};

using LiveEvent = std::variant<Ready, Heard, Failed>;

// Compact JSON without the line feed. A job fails with "path contains invalid UTF-8
// characters" when one of its paths is not UTF-8.
Result<std::string> serialize(const Job & job);
Result<std::string> serialize(const LiveJob & job);
std::string serialize(const Event & event);
std::string serialize(const LiveEvent & event);

// One record from one line, white space allowed around it; errors carry line and column.
Result<Job> parse_job(std::string_view line);
Result<LiveJob> parse_live_job(std::string_view line);
Result<Event> parse_event(std::string_view line);
Result<LiveEvent> parse_live_event(std::string_view line);

// Writes the record and one line feed in one piece under the stream's lock, and flushes,
// so the reader sees each line as it happens. Write errors are ignored: the reader sees the
// pipe close instead.
void write_line(std::FILE * out, std::string_view json);

// The next line without its line feed (and a carriage return before it); nothing at the end
// of the stream.
std::optional<std::string> read_line(std::FILE * in);

// The live sample stream: little-endian 32-bit floats at 16 kHz, read in blocks of this size.
inline constexpr std::size_t block_samples = audio::samples_of(100);
inline constexpr std::size_t block_bytes = block_samples * sizeof(float);

std::string sample_bytes(std::span<const float> samples);

// The next whole block; nothing at the end of the stream, a partial last block included.
std::optional<std::vector<float>> read_block(std::FILE * in);

}  // namespace orvel::worker
