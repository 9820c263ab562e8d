// A file that other processes cannot open while it is held: a write lease makes their open
// wait until the holder lets go, or until the system's lease-break time (45 s by default)
// passes. It keeps a process inside a load for as long as a test needs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace orvel::test {

class HeldFile {
public:
    // Writes `bytes` at `path` and holds the file until the end of the scope.
    explicit HeldFile(const std::filesystem::path & path, const char * bytes = "GGUF") {
        std::ofstream(path, std::ios::binary) << bytes;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The notice that another process waits comes as SIGURG, which does nothing by default.
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, SIGURG) == 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
        EXPECT_TRUE(held_) << path << ": " << std::strerror(errno);
    }
    ~HeldFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile & operator=(const HeldFile &) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace orvel::test
