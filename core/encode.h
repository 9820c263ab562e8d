// M4A (AAC) copies of a transcript's audio, made by one ffmpeg run per file,
// written under the unfinished name and published only when complete.
#pragma once

#include "core/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel::media {

// The encoding quality of a job: an imported file, a one-track recording, a two-track call.
enum class Quality { copy = 0, original = 1, call = 2 };

std::string_view quality_name(Quality quality);
// Exactly one of the three names; anything else is no quality.
std::optional<Quality> parse_quality(std::string_view name);

// Encodes `source` into `destination`, replacing a file of that name only once
// the new one is complete and flushed; the file is its owner's alone (0600).
// Fails with "кодирование остановлено" once stop_encoding was called in this process.
Result<> encode_audio(const std::filesystem::path & source, const std::filesystem::path & destination, Quality quality);

// Kills the running encoder and refuses every later encoding in this process.
void stop_encoding();

}  // namespace orvel::media
