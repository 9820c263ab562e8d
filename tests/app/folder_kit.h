// Small file helpers for the records-folder tests, and their store with its audio folder.
#pragma once

#include "store_fixture.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvel::test {

inline void put(const std::filesystem::path & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The names directly in a folder.
inline std::set<std::string> listing(const std::filesystem::path & dir) {
    std::set<std::string> names;
    for (const auto & entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A folder whose entries cannot be removed or renamed, even by root.
class AppendOnly {
public:
    explicit AppendOnly(const std::filesystem::path & dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags_ = flags;
        flags |= FS_APPEND_FL;
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~AppendOnly() {
        if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        ::close(fd_);
    }
    bool set() const { return set_; }

private:
    int fd_;
    int flags_ = 0;
    bool set_ = false;
};

// A store in a temporary folder, its audio folder and the records folder's path (not made).
class RecordsTest : public StoreTest {
protected:
    void SetUp() override {
        records = dir / "Orvel";
        std::filesystem::create_directory(dir / "audio");
    }

    std::filesystem::path audio(std::int64_t id) const { return dir / "audio" / (std::to_string(id) + ".m4a"); }

    std::filesystem::path records;
};

}  // namespace orvel::test
