// The library is its user's alone: the data directory's folders are 0700 and the files in it
// 0600, whatever the umask, since they hold recordings and what was said in them. What the
// user keeps elsewhere (the records folder, the exports) follows the umask as usual.
#pragma once

#include "core/child.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace orvel::private_files {

inline constexpr mode_t folder_mode = 0700;
inline constexpr mode_t file_mode = 0600;

// Creates `folder` with any missing parents, each of them 0700 from the start, and leaves it
// 0700, taking from one that exists whatever others may do with it. Links on the way are
// followed: the user may keep the library on another disk.
[[nodiscard]] std::error_code make_folder(const std::filesystem::path & folder);

// Takes from an existing file whatever others may do with it. A missing one is no error; a
// link in its place is (ELOOP, what it points to left alone), and so is a pipe, a device or a
// socket in its place (named in the error's message).
[[nodiscard]] std::error_code restrict(const std::filesystem::path & file);

// Opens `file` with the flags of open(2), never through a link (ELOOP), created 0600 under
// O_CREAT, and takes from it whatever others may do with it. A pipe, a device or a socket in
// its place is refused at once, never waited on; the file is blocking unless O_NONBLOCK is
// asked for.
std::expected<Fd, std::error_code> open(const std::filesystem::path & file, int flags);

// Whether `error` is the refusal of what stands in a file's place: a link, a pipe, a device
// or a socket.
bool refused(std::error_code error);

}  // namespace orvel::private_files
