/*
 * Maps a URL path to a regular file lying directly in an allowed folder, and reads byte-range
 * headers for serving it. Folders are registered first; a request is then decoded, matched against
 * them by spelling and again by resolved location, and finally opened. Opening repeats the
 * location check on the descriptor itself, because the path may change meaning after it was
 * resolved. The mutex guards the folder list.
 */
#include "app/shell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, 'A', while a cut-off "%4"
        // rejects the whole text.
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
    }
    return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit in 64 bits, so an empty, signed, overflowing or
    // partly numeric value gives nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void AssetScope::allow(const fs::path & folder) {
    std::error_code unresolved;
    fs::path real = fs::canonical(folder, unresolved);
    const std::lock_guard lock(mutex_);
    folders_.push_back({folder.lexically_normal(), unresolved ? folder.lexically_normal() : real});
}

Result<fs::path> AssetScope::resolve(std::string_view url_path) const {
    url_path = url_path.substr(0, url_path.find_first_of("?#"));
    if (url_path.starts_with('/')) url_path.remove_prefix(1);
    const auto decoded = percent_decoded(url_path);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return fail("недопустимый адрес файла");
    // "/home/a.m4a" and "/%2Fhome/a.m4a" both become /home/a.m4a.
    const fs::path path = decoded->starts_with('/') ? fs::path(*decoded) : "/" / fs::path(*decoded);
    // Checked after decoding, so "%2e%2e" is refused as well, and before lexically_normal would
    // fold such parts away.
    for (const fs::path & part : path)
        if (part == "." || part == "..") return fail("недопустимый адрес файла");
    const fs::path parent = path.lexically_normal().parent_path();
    std::error_code unresolved;
    const fs::path real = fs::canonical(path, unresolved);
    const std::lock_guard lock(mutex_);
    for (const Folder & folder : folders_) {
        if (parent != folder.given) continue;
        // Absence is reported only under an allowed folder; elsewhere the answer is the same
        // whether or not the file exists.
        if (unresolved) return fail("нет такого файла");
        // A link in the folder that leads out of it has another real parent and is refused.
        if (real.parent_path() != folder.real || !fs::is_regular_file(real)) break;
        return real;
    }
    return fail("файл вне разрешённой папки");
}

Result<OpenFile> AssetScope::open(std::string_view url_path) const {
    auto path = resolve(url_path);
    if (!path) return failure(path);
    return open_file_in(*path, path->parent_path());
}

Result<OpenFile> open_file_in(const fs::path & file, const fs::path & folder) {
    // The path is already canonical, so a link as its last part appeared since; O_NOFOLLOW refuses
    // it. O_NONBLOCK keeps a pipe from blocking the open before fstat rejects it.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(errno == ENOENT ? "нет такого файла" : "файл вне разрешённой папки");
    struct stat status{};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return fail("файл вне разрешённой папки");
    // Where the opened file really lies, as the system names it now.
    std::error_code unnamed;
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), unnamed);
    if (unnamed || opened.parent_path() != folder) return fail("файл вне разрешённой папки");
    return OpenFile{opened, std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

// An empty variant means the header is absent, malformed or lists several ranges; Unsatisfiable
// means it is well formed but selects no byte.
std::variant<std::monostate, ByteRange, Unsatisfiable> byte_range(std::optional<std::string_view> header,
                                                                  std::uint64_t size) {
    if (!header || !header->starts_with("bytes=")) return {};
    std::string_view spec = header->substr(6);
    if (spec.find(',') != std::string_view::npos) return {};
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const auto last = number(spec.substr(dash + 1));
    if (dash == 0) {
        // The last n bytes.
        if (!last) return {};
        if (*last == 0 || size == 0) return Unsatisfiable{};
        // Both ends are inclusive: of 100 bytes, "-30" gives 70 to 99 and "-500" gives 0 to 99.
        return ByteRange{size - std::min(*last, size), size - 1};
    }
    const auto first = number(spec.substr(0, dash));
    if (!first || (dash + 1 < spec.size() && (!last || *last < *first))) return {};
    // This also catches every start in an empty file, so size - 1 below cannot wrap.
    if (*first >= size) return Unsatisfiable{};
    return ByteRange{*first, std::min(last.value_or(size - 1), size - 1)};
}

}  // namespace orvel::shell
