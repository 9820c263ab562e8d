/*
 * Polls a non-blocking exclusive lock on a file in the data directory and moves the locked
 * descriptor into the returned object.
 */
#include "app/host/data_lock.h"

#include "core/file_error.h"
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace orvel {

Result<std::optional<DataLock>> DataLock::take(const std::filesystem::path & dir, Attempt attempt) {
    if (!attempt) attempt = ::flock;
    const std::filesystem::path path = dir / "lock";
    auto opened = private_files::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return fail(file_error(opened.error()).context("не удалось открыть " + path.string()));
    Fd fd = std::move(*opened);
    for (int tries = 0; tries < 30;) {
        if (attempt(fd.get(), LOCK_EX | LOCK_NB) == 0) return DataLock(std::move(fd));
        const int code = errno;
        // An interrupted call is repeated at once and uses up none of the tries.
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK)
            return fail(file_error(code).context("не удалось занять папку данных " + dir.string()));
        // A sleep follows the last try too, so a directory that stays held costs about 3 seconds.
        ++tries;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

}  // namespace orvel
