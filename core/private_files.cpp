#include "core/private_files.h"

#include "core/child.h"

#include <sys/stat.h>

#include <cerrno>

namespace orvel::private_files {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// What exists already loses what others may do with it, but keeps what its owner set: a
// library the user made read-only stays read-only and fails as such.
mode_t tightened(mode_t mode) { return mode & 0700; }

}  // namespace

std::error_code make_folder(const fs::path & folder) {
    std::error_code error;
    const bool made = fs::create_directories(folder, error);
    if (error) return error;
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0) return last_error();
    // create_directories says nothing of a file in the way.
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    const mode_t wanted = made ? folder_mode : tightened(status.st_mode);
    if ((status.st_mode & 07777) != wanted && ::chmod(folder.c_str(), wanted) != 0) return last_error();
    return {};
}

std::error_code restrict(const fs::path & file) {
    struct stat status{};
    if (::lstat(file.c_str(), &status) != 0) return errno == ENOENT ? std::error_code() : last_error();
    if (S_ISREG(status.st_mode) && (status.st_mode & 07777) != tightened(status.st_mode) &&
        ::chmod(file.c_str(), tightened(status.st_mode)) != 0) {
        return last_error();
    }
    return {};
}

std::error_code restrict(const Fd & file) {
    if (::fchmod(file.get(), file_mode) != 0) return last_error();
    return {};
}

}  // namespace orvel::private_files
