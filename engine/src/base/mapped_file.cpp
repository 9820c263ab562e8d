/*
 * Maps a whole regular file read-only and keeps the address and length as one pair. open drops the
 * old mapping first and sets the pair only once everything has succeeded, so a failure leaves the
 * object empty.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace transcribe {
namespace {

constexpr int64_t kReadAheadStep = int64_t{1} << 30;

bool fail(std::string * error, const char * what, int code) {
    if (error != nullptr) {
        *error = what;
        // Code 0 marks a refusal with no system error behind it, so only the fixed text is given.
        const char * description = code != 0 ? std::strerror(code) : nullptr;
        if (description != nullptr && description[0] != '\0') *error += std::string(": ") + description;
    }
    return false;
}

}  // namespace

bool MappedFile::open(const char * path, std::string * error) {
    reset();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "open failed", errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        const int code = errno;
        ::close(fd);
        return fail(error, "fstat failed", code);
    }
    // An empty file is refused here because mmap rejects a length of zero.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return fail(error, "not a non-empty regular file", 0);
    }
    void * base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int code = errno;
        ::close(fd);
        return fail(error, "mmap failed", code);
    }
    // Warm the page cache for the whole file; the advice may be ignored.
    for (int64_t offset = 0; offset < st.st_size; offset += kReadAheadStep)
        posix_fadvise(fd, offset, std::min<int64_t>(st.st_size - offset, kReadAheadStep), POSIX_FADV_WILLNEED);
    ::close(fd);
    // The mapping stays valid after the descriptor is closed, until munmap.
    data = base;
    size = st.st_size;
    return true;
}

void MappedFile::reset() {
    // munmap needs the mapped length, so data and size must not be changed separately. A second
    // reset finds null and does nothing.
    if (data != nullptr) munmap(data, static_cast<size_t>(size));
    data = nullptr;
    size = 0;
}

}  // namespace transcribe
