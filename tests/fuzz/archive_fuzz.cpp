// libFuzzer target: the update's archive reader on any archive, unpacked into a staging folder
// of its own with a user's folders around it. Whatever the archive holds, nothing outside the
// staging folder changes; an archive that unpacks leaves only files, folders and links that
// stay inside, none with rights beyond 0755, and what a link names, made where it is missing,
// is made inside too. The first byte chooses the form of the rest: odd, the archive as it is;
// even, a tar stream, which is gzip-compressed after every block of it is given its header
// checksum, so that mutated headers get past the checksum to what follows.
#include "app/update/archive.h"
#include "fuzz_kit.h"
#include "support/tar_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using orvel::fuzz::expect;
namespace fs = std::filesystem;

// The staging folder lies three levels down; a user's folder with a file in it lies beside the
// staging folder's own.
const fs::path & staging() {
    static const fs::path dir = orvel::fuzz::scratch() / "home" / "apps" / "staging";
    return dir;
}

// The scratch folder and every path below it but inside the staging folder, each with its
// type and rights; the staging folder's own rights are the archive's to set (a "./" entry),
// so only its type counts here.
std::vector<std::string> around() {
    std::vector<std::string> found;
    const fs::path & root = orvel::fuzz::scratch();
    const auto add = [&](const fs::path & path) {
        struct stat status{};
        if (lstat(path.c_str(), &status) != 0) orvel::fuzz::finding("a path vanished while listed");
        const mode_t mode = path == staging() ? status.st_mode & S_IFMT : status.st_mode;
        found.push_back(path.lexically_relative(root).string() + " " + std::to_string(mode));
    };
    add(root);
    for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry) {
        if (entry->path() == staging()) entry.disable_recursion_pending();
        add(entry->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string stamped_gzip(std::string tar) {
    constexpr std::size_t block = 512;
    for (std::size_t at = 0; at + block <= tar.size(); at += block) {
        char * header = tar.data() + at;
        if (std::all_of(header, header + block, [](char c) { return c == '\0'; })) continue;
        orvel::test::stamp_checksum(header);
    }
    return orvel::test::gzip(std::move(tar));
}

bool within_0755(const fs::file_status & status) { return (static_cast<unsigned>(status.permissions()) & ~0755u) == 0; }

void check_unpacked() {
    const fs::path root = fs::canonical(staging());
    expect(within_0755(fs::status(root)), "the unpacked folder with rights past 0755");
    for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry) {
        const fs::file_status status = entry->symlink_status();
        expect(fs::is_regular_file(status) || fs::is_directory(status) || fs::is_symlink(status),
               "an unpacked entry that is no file, folder or link");
        if (fs::is_symlink(status)) {
            std::error_code error;
            const fs::path relative = fs::weakly_canonical(entry->path(), error).lexically_relative(root);
            // Links in a loop lead nowhere: the system gives up on them.
            expect(error == std::errc::too_many_symbolic_link_levels ||
                       (!error && !relative.empty() && *relative.begin() != ".."),
                   "an unpacked link that leads outside");
        } else {
            expect(within_0755(status), "an unpacked entry with rights past 0755");
        }
    }
}

// What the links name may appear later: made now as folders where it is missing, by the kernel
// following every link on the way, it must land inside all the same.
void make_what_links_name() {
    std::vector<fs::path> links;
    for (fs::recursive_directory_iterator entry(staging()), end; entry != end; ++entry) {
        if (entry->is_symlink()) links.push_back(entry->path());
    }
    for (const fs::path & link : links) {
        std::error_code ignored;
        const fs::path target = fs::read_symlink(link, ignored);
        if (!ignored) fs::create_directories(link.parent_path() / target, ignored);
    }
}

// Made 0700, as the install makes its own.
void make_staging() {
    fs::create_directory(staging());
    fs::permissions(staging(), fs::perms(0700));
}

std::vector<std::string> g_around;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const fs::path beside = orvel::fuzz::scratch() / "home" / "documents";
    fs::create_directories(beside);
    orvel::fuzz::write_file(beside / "notes.txt", "the user's");
    fs::create_directories(staging().parent_path());
    make_staging();
    fs::permissions(orvel::fuzz::scratch() / "home", fs::perms(0700));
    fs::permissions(staging().parent_path(), fs::perms(0700));
    g_around = around();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(orvel::fuzz::text(data + 1, size - 1));
    const std::string archive = data[0] % 2 == 1 ? rest : stamped_gzip(rest);
    const auto unpacked = orvel::update::unpack({reinterpret_cast<const std::uint8_t *>(archive.data()), archive.size()},
                                                staging());
    expect(around() == g_around, "unpacking changed something outside the staging folder");
    if (unpacked) {
        check_unpacked();
        make_what_links_name();
        expect(around() == g_around, "a link led outside once what it names appeared");
    }
    fs::remove_all(staging());
    make_staging();
    return 0;
}
