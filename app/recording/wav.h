// The recorder's WAV file: written while recording, and found by the queue, where a recording
// cut short by a crash has a header up to about a second behind its samples.
#pragma once

#include "core/child.h"
#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace orvel::wav {

// A recording's file: the 44-byte header of 16-bit integer samples at 48 kHz with one or two
// channels, then the frames, buffered in 8 KiB. The length fields count what reached the file
// at the last flush, so they never claim more than the file holds.
class Writer {
public:
    // Creates the file, an old one truncated, with both length fields 0.
    static Result<Writer> create(const std::filesystem::path & path, int channels);

    Result<> write(std::span<const std::int16_t> samples);
    // The buffer into the file, then the length fields.
    Result<> flush();
    // Room for a full disk: drops what is still buffered and the last frames of the file, up
    // to `bytes`, and brings the length fields up to date. False when no frame is left to drop.
    Result<bool> give_back(std::uint64_t bytes);
    // The end of a recording, after its last flush whether or not the disk took it: drops what
    // is still buffered and the part of a frame a full disk cut short, and makes the length
    // fields count the frames the file holds, all of which needs no room. Those frames.
    Result<std::uint64_t> settle();
    // The whole frames in the file, with those of a write that a full disk cut short.
    Result<std::uint64_t> frames() const;

private:
    Writer(Fd fd, std::uint32_t block) : fd_(std::move(fd)), block_(block) {}
    Result<> drain();
    // The file cut to its first `frames`, the buffer dropped, the length fields to match.
    Result<> keep(std::uint64_t frames);

    Fd fd_;
    std::uint32_t block_;  // bytes of a frame
    std::vector<unsigned char> buffer_;
    std::uint64_t data_ = 0;  // sample bytes in the file
};

// Makes the data and RIFF sizes of a 44-byte header match the samples the file holds (whole
// blocks only) and flushes; a file that already matches, or has another layout, is left alone.
Result<> repair_header(const std::filesystem::path & path);

// The channel count when the file opens as a WAV file.
std::optional<int> channels(const std::filesystem::path & path);

}  // namespace orvel::wav
