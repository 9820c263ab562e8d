// A file system of a few kilobytes mounted for one scope (tmpfs; needs root), for writes that
// run out of space for real.
#pragma once

#include <filesystem>
#include <fstream>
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

// Takes all of the small disk mounted at `at` but `spare_pages` of 4 KiB, in a file of its own
// there, which free_disk removes.
inline void fill_disk(const std::filesystem::path & at, int spare_pages = 0) {
    const std::filesystem::path spare = at / "spare";
    std::ofstream(spare, std::ios::binary) << std::string(static_cast<std::size_t>(spare_pages) * 4096, 's');
    {
        std::ofstream filler(at / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {}
    }
    std::filesystem::remove(spare);
}
inline void free_disk(const std::filesystem::path & at) { std::filesystem::remove(at / "filler"); }

}  // namespace orvel::test
