// Reading media through the ffmpeg program, run as a child process that writes
// raw 16-bit samples to a pipe; we never parse a container ourselves.
#pragma once

#include "core/child.h"
#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::media {

// The two channels of a call: the microphone first, the computer's sound second.
struct CallAudio {
    std::vector<float> first;
    std::vector<float> second;
};

// The ffmpeg program (FFMPEG, beside our executable, PATH, the usual install
// places, else the bare name), with its quiet arguments. Looked up on every call.
Command ffmpeg();

// Mono float samples at 16 kHz (each 16-bit value v as v / 32768).
Result<std::vector<float>> decode(const std::filesystem::path & path);
// Both channels of the call track when the file has one, else of its first audio stream.
Result<CallAudio> decode_call(const std::filesystem::path & path);
// Whole milliseconds of decoded audio.
Result<std::int64_t> length(const std::filesystem::path & path);
// Whether ffmpeg can read a second audio stream of the file; never fails.
bool has_call_track(const std::filesystem::path & path);

// The name of a file still being written: the extension replaced by "part".
std::filesystem::path unfinished(const std::filesystem::path & path);

// Drains a child's standard error on a thread of its own.
class ErrorReader {
public:
    explicit ErrorReader(PipeReader reader) : reader_(std::move(reader)) {}
    // ffmpeg's error text as UTF-8, invalid bytes replaced.
    std::string join();

private:
    PipeReader reader_;
};
Result<ErrorReader> read_errors(Child & child);

// The error of a failed ffmpeg run over `path`, from its standard-error text: its last few
// lines on one line.
Error failure(const std::filesystem::path & path, std::string_view errors);

// Little-endian 16-bit samples as they come from ffmpeg.
inline std::int16_t sample_at(const unsigned char * pair) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(pair[0] | pair[1] << 8));
}
inline float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }

// Runs ffmpeg over one audio stream of `path` and hands each block of whole
// samples (interleaved when `channels` is 2) to `block`; every decode goes through it.
using PcmBlock = std::function<void(std::span<const unsigned char> pairs)>;
Result<> stream_pcm(const std::filesystem::path & path, int stream, int channels, const PcmBlock & block);

// A path as the user reads it: ill-formed UTF-8 replaced.
std::string display(const std::filesystem::path & path);

// The canonical path, or "не найден файл {}" with the path as passed.
Result<std::filesystem::path> canonical_input(const std::filesystem::path & path);

}  // namespace orvel::media
