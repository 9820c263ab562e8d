// Safe publishing of a file written under a temporary name: the bytes reach
// stable storage before the name does, and the name before we report success.
// Shared by the audio encoder, the records folder and the exports.
#pragma once

#include <filesystem>
#include <system_error>

namespace orvel {
class Fd;
}

namespace orvel::media {

// Flushes an existing file to stable storage (opened for writing, never created or truncated).
[[nodiscard]] std::error_code settle(const std::filesystem::path & path);
// Flushes a file through a descriptor still open for writing.
[[nodiscard]] std::error_code settle(const Fd & file);

// Flushes the folder that holds `path`, so that a rename or creation in it is
// durable. File systems that cannot flush a folder count as success.
[[nodiscard]] std::error_code settle_name(const std::filesystem::path & path);

// settle(unfinished), rename it over `destination` in one step, settle_name(destination).
// Returns the first operating-system error; the later steps are skipped.
[[nodiscard]] std::error_code publish(const std::filesystem::path & unfinished, const std::filesystem::path & destination);

}  // namespace orvel::media
