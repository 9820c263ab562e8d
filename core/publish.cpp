/*
 * Makes a finished file durable and then visible under its final name. publish() flushes the
 * contents, renames, and flushes the destination's folder, stopping at the first error. The settle
 * functions do the single steps for callers that rename or create files themselves.
 */
#include "core/publish.h"

#include "core/child.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace orvel::media {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code flush(const Fd & fd) {
    // A signal can interrupt fsync before it finishes, so EINTR means trying again, not failure.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

std::error_code open_and_flush(const std::filesystem::path & path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) return last_error();
    return flush(fd);
}

// Permission denied, invalid input, unsupported: a folder that cannot be flushed.
bool cannot_flush_folder(std::error_code e) {
    switch (e.value()) {
    case EACCES:
    case EPERM:
    case EINVAL:
    case ENOTSUP:
    case ENOSYS:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::error_code settle(const std::filesystem::path & path) { return open_and_flush(path, O_WRONLY); }

std::error_code settle(const Fd & file) { return flush(file); }

std::error_code settle_name(const std::filesystem::path & path) {
    // A root has no folder holding its name; an empty path also equals its empty root path and
    // ends here.
    if (path == path.root_path()) return {};
    // A bare relative name lives in the current folder.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::error_code e = open_and_flush(folder, O_RDONLY | O_DIRECTORY);
    // This covers the opening as well as the flush, so a folder we may write to but not read does
    // not fail the call.
    if (e && cannot_flush_folder(e)) return {};
    return e;
}

std::error_code publish(const std::filesystem::path & unfinished, const std::filesystem::path & destination) {
    if (const auto e = settle(unfinished)) return e;
    // rename works only within one file system. After it succeeds, an error from settle_name still
    // leaves the new file at the destination.
    if (std::rename(unfinished.c_str(), destination.c_str()) != 0) return last_error();
    return settle_name(destination);
}

}  // namespace orvel::media
