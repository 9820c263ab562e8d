#include "app/update/install.h"

#include "app/update/archive.h"
#include "core/child.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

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

// The paths of a tree as its own entries name them: a link is one entry, never followed.
Result<std::set<fs::path>> entries(const fs::path & root) {
    std::set<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        found.insert(entry->path().lexically_relative(root));
    }
    if (error) return fail(Error::os(error).context(root.string()));
    return found;
}

// The swap takes the whole folder away: it must hold nothing that the new release does not
// bring in its place, else the folder is not Orvel's alone (a bin folder shared with other
// programs, a user's files beside the executable). The two trees are compared entry by entry,
// so that a link in the release (docs -> lib) never vouches for what lies under the user's
// own folder of that name.
Result<> only_ours(const fs::path & folder, const fs::path & staging) {
    auto installed = entries(folder);
    if (!installed) return failure(installed);
    auto fresh = entries(staging);
    if (!fresh) return failure(fresh);
    for (const fs::path & relative : *installed) {
        if (!fresh->contains(relative)) {
            return fail("в папке " + folder.string() + " лежит не только Orvel (например, " + relative.string() +
                        "), поэтому её нельзя заменить целиком");
        }
    }
    return {};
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
    std::error_code ignored;
    fs::remove_all(staging, ignored);  // left by an install that died
    Result<> filled = fill(archive, folder, staging, program);
    if (filled && renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
        filled = fail(os_error(errno, folder));
    }
    // After the swap the staging name holds the old contents.
    fs::remove_all(staging, ignored);
    return filled;
}

}  // namespace orvel::update
