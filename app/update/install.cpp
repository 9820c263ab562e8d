#include "app/update/install.h"

#include "app/update/archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

Error os_error(int code, const fs::path & path) {
    return Error::os(std::error_code(code, std::generic_category())).context(path.string());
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
