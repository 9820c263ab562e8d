// The recorder's WAV file as the queue finds it: a recording cut short by a crash still has
// the header it started with, which counts no samples.
#pragma once

#include "core/error.h"

#include <filesystem>
#include <optional>

namespace orvel::wav {

// Makes the data and RIFF sizes of a 44-byte header match the samples the file holds (whole
// blocks only) and flushes; a file that already matches, or has another layout, is left alone.
Result<> repair_header(const std::filesystem::path & path);

// The channel count when the file opens as a WAV file.
std::optional<int> channels(const std::filesystem::path & path);

}  // namespace orvel::wav
