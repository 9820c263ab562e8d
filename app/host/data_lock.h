// The data directory's `lock` file: one process at a time works in a data directory, so that
// no second instance re-queues the items the first is transcribing or recording.
#pragma once

#include "core/child.h"
#include "core/error.h"

#include <filesystem>
#include <optional>

namespace orvel {

class DataLock {
public:
    // How one attempt is made; flock(2) but in tests.
    using Attempt = int (*)(int fd, int operation);

    // Opens `lock` in `dir` (created, emptied, never through a link) and takes an exclusive
    // lock on it. While another process holds it, tries again 100 ms later, 30 tries in all:
    // nothing when it is still held then. Any other failure to lock is an error: running
    // unlocked would let a second instance take over the first one's running and recording
    // items.
    static Result<std::optional<DataLock>> take(const std::filesystem::path & dir, Attempt attempt = nullptr);

    // Held until the lock goes; the system lets go of it with the process in any case.
    int fd() const { return fd_.get(); }

private:
    explicit DataLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace orvel
