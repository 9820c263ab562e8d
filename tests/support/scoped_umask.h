// The umask for one scope (put back after it), and the rights that files come out with.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace orvel::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask & operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// The permission bits of what is at `path`, links not followed; 0 when nothing is there.
inline unsigned mode_of(const std::filesystem::path & path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace orvel::test
