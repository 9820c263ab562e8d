#include "app/update/install.h"

#include "app/update/archive.h"
#include "core/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

// What an ELF header says about the machines that can run the program.
struct Target {
    unsigned char width = 0;  // ELFCLASS32 or ELFCLASS64
    unsigned char order = 0;  // ELFDATA2LSB or ELFDATA2MSB
    std::uint16_t machine = 0;
    bool operator==(const Target &) const = default;
};

// The byte order is named only where the two programs differ in it.
std::string describe(const Target & target, bool with_order) {
    std::string name;
    switch (target.machine) {
    case 3: name = "x86"; break;
    case 40: name = "ARM"; break;
    case 62: name = "x86-64"; break;
    case 183: name = "AArch64"; break;
    case 243: name = "RISC-V"; break;
    default: name = "машина " + std::to_string(target.machine);
    }
    name += std::string(", ") + (target.width == 1 ? "32" : "64") + " бит";
    if (with_order) name += target.order == 1 ? ", little-endian" : ", big-endian";
    return name;
}

// The target of the ELF file at `path`; nothing when it is not one.
Result<std::optional<Target>> target_of(const fs::path & path) {
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error(errno, path));
    std::array<unsigned char, 20> header{};
    std::size_t got = 0;
    while (got < header.size()) {
        auto n = fd.read(header.data() + got, header.size() - got);
        if (!n) return fail(Error::os(n.error()).context(path.string()));
        if (*n == 0) break;
        got += *n;
    }
    const bool elf = got == header.size() && header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' &&
                     header[3] == 'F' && (header[4] == 1 || header[4] == 2) && (header[5] == 1 || header[5] == 2);
    if (!elf) return std::nullopt;
    const auto machine = static_cast<std::uint16_t>(header[5] == 1 ? header[18] | header[19] << 8
                                                                    : header[18] << 8 | header[19]);
    return Target{header[4], header[5], machine};
}

// The new program starts on this computer: an ELF file for the running program's machine.
Result<> runs_here(const fs::path & program) {
    auto running = target_of("/proc/self/exe");
    if (!running) return failure(running);
    auto fresh = target_of(program);
    if (!fresh) return failure(fresh);
    const std::string name = program.filename().string();
    if (!*fresh) return fail("в архиве " + name + " не программа для этого компьютера (не файл ELF)");
    if (*running && **fresh != **running) {
        const bool orders = (*fresh)->order != (*running)->order;
        return fail("в архиве " + name + " для другого компьютера: " + describe(**fresh, orders) + ", а здесь " +
                    describe(**running, orders));
    }
    return {};
}

// The names in a folder, read from a descriptor of its own, so that a tree is walked one name
// at a time at any depth.
class Names {
public:
    // The folder `name` below the folder `at`, never through a link.
    Names(int at, const char * name) {
        const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        stream_ = fdopendir(fd);
        if (!stream_) close(fd);
    }
    ~Names() {
        if (stream_) closedir(stream_);
    }
    Names(const Names &) = delete;
    Names & operator=(const Names &) = delete;

    explicit operator bool() const { return stream_ != nullptr; }
    int fd() const { return dirfd(stream_); }

    // The next name, valid until the one after; null at the end or where reading failed,
    // which `error` then tells.
    const char * next() {
        errno = 0;
        while (const dirent * entry = readdir(stream_)) {
            if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") return entry->d_name;
        }
        error_ = errno;
        return nullptr;
    }
    int error() const { return error_; }

private:
    DIR * stream_ = nullptr;
    int error_ = 0;
};

// The first path below the installed folder `name` (below the folder `at`) that the fresh
// tree at `fresh` lacks, "" when there is none. A folder's contents are looked into only where
// the fresh tree has a real folder of that name (`fresh` is -1 where it has none): a link is
// one entry, never followed.
Result<std::string> first_missing(int at, const char * name, int fresh, const fs::path & folder,
                                  const std::string & below) {
    Names names(at, name);
    if (!names) return fail(os_error(errno, folder / below));
    while (const char * next = names.next()) {
        const std::string entry = next;
        const std::string relative = below.empty() ? entry : below + "/" + entry;
        if (fresh < 0) return relative;
        struct stat there{}, here{};
        if (fstatat(fresh, entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return relative;
            return fail(os_error(errno, folder / relative));
        }
        if (fstatat(names.fd(), entry.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(os_error(errno, folder / relative));
        }
        if (!S_ISDIR(here.st_mode)) continue;
        const Fd fresh_inside(S_ISDIR(there.st_mode)
                                  ? openat(fresh, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : -1);
        if (S_ISDIR(there.st_mode) && !fresh_inside) return fail(os_error(errno, folder / relative));
        auto missing = first_missing(names.fd(), entry.c_str(), fresh_inside.get(), folder, relative);
        if (!missing || !missing->empty()) return missing;
    }
    if (names.error() != 0) return fail(os_error(names.error(), folder / below));
    return std::string();
}

// The swap takes the whole folder away: it must hold nothing that the new release does not
// bring in its place, else the folder is not Orvel's alone (a bin folder shared with other
// programs, a user's files beside the executable). The two trees are compared entry by entry,
// so that a link in the release (docs -> lib) never vouches for what lies under the user's
// own folder of that name. The walk goes no deeper than the release's folders.
Result<> only_ours(const fs::path & folder, const fs::path & staging) {
    const Fd installed(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!installed) return fail(os_error(errno, folder));
    const Fd fresh(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fresh) return fail(os_error(errno, staging));
    auto missing = first_missing(installed.get(), ".", fresh.get(), folder, "");
    if (!missing) return failure(missing);
    if (!missing->empty()) {
        return fail("в папке " + folder.string() + " лежит не только Orvel (например, " + *missing +
                    "), поэтому её нельзя заменить целиком");
    }
    return {};
}

// Removes the tree at `path`, a folder of ours, going down into one folder and back up from
// descriptors, so that any depth takes two of them and no path longer than a name. A folder
// is read afresh each time it is come back to: what was read before is gone by then.
void remove_tree(const fs::path & path) {
    if (unlink(path.c_str()) == 0 || errno != EISDIR) return;
    Fd at(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> down;  // the names from `path` to `at`
    while (at) {
        std::string folder;
        {
            Names names(at.get(), ".");
            if (!names) return;
            // Files go as they are read; the first folder met is gone into.
            while (const char * name = names.next()) {
                if (unlinkat(at.get(), name, 0) == 0) continue;
                if (errno != EISDIR) return;
                folder = name;
                break;
            }
            if (folder.empty() && names.error() != 0) return;
        }
        if (!folder.empty()) {
            at = Fd(openat(at.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            down.push_back(std::move(folder));
            continue;
        }
        if (down.empty()) break;
        at = Fd(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at || unlinkat(at.get(), down.back().c_str(), AT_REMOVEDIR) != 0) return;
        down.pop_back();
    }
    rmdir(path.c_str());
}

Result<> fill(std::span<const std::uint8_t> archive, const fs::path & folder, const fs::path & staging,
              std::string_view program) {
    struct stat installed{};
    if (stat(folder.c_str(), &installed) != 0) return fail(os_error(errno, folder));
    if (mkdir(staging.c_str(), 0700) != 0) return fail(os_error(errno, staging));
    if (auto unpacked = unpack(archive, staging); !unpacked) return unpacked;
    const fs::path executable = staging / program;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(executable, error))) {
        return fail("в архиве нет программы " + std::string(program));
    }
    if (auto runs = runs_here(executable); !runs) return runs;
    if (auto ours = only_ours(folder, staging); !ours) return ours;
    // The swapped-in folder keeps the install folder's own rights.
    if (chmod(staging.c_str(), installed.st_mode & 07777) != 0) return fail(os_error(errno, staging));
    return {};
}

}  // namespace

Result<> install(std::span<const std::uint8_t> archive, const fs::path & folder, std::string_view program) {
    const fs::path staging =
        folder.parent_path() / ("." + folder.filename().string() + ".update-" + std::to_string(getpid()));
    remove_tree(staging);  // left by an install that died
    Result<> filled = fill(archive, folder, staging, program);
    if (filled && renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
        filled = fail(os_error(errno, folder));
    }
    // After the swap the staging name holds the old contents.
    remove_tree(staging);
    return filled;
}

}  // namespace orvel::update
