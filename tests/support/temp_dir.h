// A private temporary directory, removed with everything in it on scope exit.
#pragma once

#include <filesystem>
#include <string>

namespace orvel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;

    const std::filesystem::path & path() const { return path_; }
    std::filesystem::path operator/(const std::string & name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace orvel::test
