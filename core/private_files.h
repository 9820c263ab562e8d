// The library is its user's alone: the data directory's folders are 0700 and the files in it
// 0600, whatever the umask, since they hold recordings and what was said in them. What the
// user keeps elsewhere (the records folder, the exports) follows the umask as usual.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace orvel {
class Fd;
}

namespace orvel::private_files {

inline constexpr mode_t folder_mode = 0700;
inline constexpr mode_t file_mode = 0600;

// Creates `folder` with any missing parents (those by the umask) and leaves it 0700,
// taking from one that exists whatever others may do with it.
[[nodiscard]] std::error_code make_folder(const std::filesystem::path & folder);

// Takes from an existing file whatever others may do with it; a missing one is no error.
[[nodiscard]] std::error_code restrict(const std::filesystem::path & file);
// The same through a descriptor, for a file just opened or created.
[[nodiscard]] std::error_code restrict(const Fd & file);

}  // namespace orvel::private_files
