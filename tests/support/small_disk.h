// A file system of a few kilobytes mounted for one scope (tmpfs; needs root), for writes that
// run out of space for real.
#pragma once

#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace orvel::test {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path & at, std::size_t bytes) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk & operator=(const SmallDisk &) = delete;

    bool mounted() const { return mounted_; }
    // From now on nothing can be written there.
    bool make_read_only() const { return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace orvel::test
