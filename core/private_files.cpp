#include "core/private_files.h"

#include "core/file_error.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace orvel::private_files {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The refusal of a pipe, a device or a socket; nothing for a file, a folder or a link.
std::error_code special(mode_t mode) {
    if (!S_ISFIFO(mode) && !S_ISSOCK(mode) && !S_ISCHR(mode) && !S_ISBLK(mode)) return {};
    return not_a_file(mode);
}

// What exists already loses what others may do with it, but keeps what its owner set: a
// library the user made read-only stays read-only and fails as such.
mode_t tightened(mode_t mode) { return mode & 0700; }

std::error_code tighten(const fs::path & path, const struct stat & status) {
    const mode_t wanted = tightened(status.st_mode);
    if ((status.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code make_folder(const fs::path & folder) {
    fs::path wanted = folder.lexically_normal();
    if (!wanted.has_filename() && wanted.has_relative_path()) wanted = wanted.parent_path();
    // The missing folders, innermost first: a folder made by the umask and tightened later
    // would be open to others in between.
    std::vector<fs::path> missing;
    struct stat status{};
    for (fs::path at = wanted; !at.empty(); at = at.parent_path()) {
        if (::stat(at.c_str(), &status) == 0) break;
        if (errno != ENOENT) return last_error();
        missing.push_back(at);
        if (at.parent_path() == at) break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), folder_mode) == 0) {
            // A umask may take the owner's own rights too.
            if (::chmod(at->c_str(), folder_mode) != 0) return last_error();
        } else if (errno != EEXIST) {
            return last_error();
        }
    }
    if (::stat(wanted.c_str(), &status) != 0) return last_error();
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return tighten(wanted, status);
}

std::error_code restrict(const fs::path & file) {
    struct stat status{};
    if (::lstat(file.c_str(), &status) != 0) return errno == ENOENT ? std::error_code() : last_error();
    if (S_ISLNK(status.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (const std::error_code refusal = special(status.st_mode)) return refusal;
    if (!S_ISREG(status.st_mode)) return {};
    return tighten(file, status);
}

std::expected<Fd, std::error_code> open(const fs::path & file, int flags) {
    // Without O_NONBLOCK a pipe holds the opening until someone opens its other end; without
    // O_NOCTTY a terminal would become ours before it is refused.
    Fd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, file_mode));
    struct stat status{};
    if (!fd) {
        const std::error_code error = last_error();
        // A pipe no one reads, or a socket, cannot be opened at all: the error says what is there.
        if (::lstat(file.c_str(), &status) == 0) {
            if (const std::error_code refusal = special(status.st_mode)) return std::unexpected(refusal);
        }
        return std::unexpected(error);
    }
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
    if (const std::error_code refusal = special(status.st_mode)) return std::unexpected(refusal);
    if ((flags & O_NONBLOCK) == 0) {
        const int kept = ::fcntl(fd.get(), F_GETFL);
        if (kept < 0 || ::fcntl(fd.get(), F_SETFL, kept & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    }
    // An older file of that name keeps its rights through the opening.
    if (::fchmod(fd.get(), file_mode) != 0) return std::unexpected(last_error());
    return fd;
}

bool refused(std::error_code error) {
    return error == std::errc::too_many_symbolic_link_levels || is_not_a_file(error);
}

}  // namespace orvel::private_files
