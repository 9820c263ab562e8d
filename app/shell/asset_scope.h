// What the asset scheme may serve: regular files lying directly in an admitted folder (not in
// its subfolders), named by their own path. A path with "." or ".." in it, or one whose real
// file lies elsewhere (a link out of the folder), is refused.
#pragma once

#include "core/child.h"
#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::shell {

// A file of the scope, open for reading.
struct OpenFile {
    std::filesystem::path path;  // its real path
    Fd fd;
    std::uint64_t size = 0;
};

// Opens `file` without following a link (nor waiting on a pipe) and checks through the
// descriptor that what opened is a regular file lying directly in `folder`: a name swapped for
// a link, a pipe or a folder after the scope's check is not served.
Result<OpenFile> open_file_in(const std::filesystem::path & file, const std::filesystem::path & folder);

class AssetScope {
public:
    void allow(const std::filesystem::path & folder);

    // The file that the path of an asset URL names: "/" and then the percent-encoded absolute
    // path. An error says why it is refused.
    Result<std::filesystem::path> resolve(std::string_view url_path) const;

    // The resolved file, opened by open_file_in: what is served is what was checked.
    Result<OpenFile> open(std::string_view url_path) const;

private:
    struct Folder {
        std::filesystem::path given;
        std::filesystem::path real;
    };
    mutable std::mutex mutex_;
    std::vector<Folder> folders_;
};

// Bytes first to last of a file, both included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange &) const = default;
};
struct Unsatisfiable {
    bool operator==(const Unsatisfiable &) const = default;
};

// A Range header against a file of `size` bytes: the whole file (monostate) when there is no
// header, or one it does not read (several ranges, another unit); a range cut to the file; or
// unsatisfiable when it starts past the end.
std::variant<std::monostate, ByteRange, Unsatisfiable> byte_range(std::optional<std::string_view> header,
                                                                  std::uint64_t size);

}  // namespace orvel::shell
