#include "app/update/archive.h"

#include "core/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block = 512;
constexpr std::uint64_t longest_name = 64 * 1024;
constexpr std::uint64_t mib = 1024 * 1024;
// The longest path the system takes in one call, and more levels than any release needs: a
// header makes no more folders than that, and what walks them later never runs short.
constexpr std::size_t longest_path = PATH_MAX - 1;
constexpr std::size_t deepest = 64;
// A folder takes a block of the disk however little the archive spent on it.
constexpr std::uint64_t folder_cost = 4096;
// The links wait in memory until the end; a release has a few dozen.
constexpr std::size_t most_link_bytes = 16 * mib;

// A release is programs and pages, which gzip shrinks a few times at most; far past that the
// archive is made to fill the disk. Small archives may have a megabyte of headers and padding.
std::uint64_t largest_unpacked(std::size_t archive) {
    return std::clamp<std::uint64_t>(std::uint64_t{archive} * 64, mib, 4096 * mib);
}

// The tar stream inside the gzip members of the archive.
class Inflated {
public:
    explicit Inflated(std::span<const std::uint8_t> input) : largest_(largest_unpacked(input.size())) {
        stream_.next_in = const_cast<Bytef *>(input.data());
        stream_.avail_in = static_cast<uInt>(input.size());
        ready_ = input.size() >= 2 && input[0] == 0x1f && input[1] == 0x8b && input.size() <= UINT32_MAX &&
                 inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    }
    ~Inflated() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflated(const Inflated &) = delete;
    Inflated & operator=(const Inflated &) = delete;

    // `size` bytes, fewer only where the stream ends.
    Result<std::size_t> read(void * out, std::size_t size) {
        auto got = inflate_into(out, size);
        if (!got) return failure(got);
        if (auto counted = count(*got); !counted) return failure(counted);
        return got;
    }

    // Counts against the same bound what the unpacking takes of the disk beyond the stream.
    Result<> count(std::uint64_t bytes) {
        produced_ += bytes;
        if (produced_ > largest_) {
            return fail("распакованный архив больше " + std::to_string((largest_ + mib - 1) / mib) + " МБ");
        }
        return {};
    }

    // Exactly `size` bytes.
    Result<> read_exactly(void * out, std::size_t size) {
        auto got = read(out, size);
        if (!got) return failure(got);
        if (*got != size) return fail("архив обрывается");
        return {};
    }

private:
    Result<std::size_t> inflate_into(void * out, std::size_t size) {
        if (!ready_) return fail("архив не в формате tar.gz");
        stream_.next_out = static_cast<Bytef *>(out);
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out > 0 && !ended_) {
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                // Another gzip member may follow.
                if (stream_.avail_in == 0) ended_ = true;
                else if (inflateReset(&stream_) != Z_OK) return fail("архив повреждён");
            } else if (status == Z_BUF_ERROR && stream_.avail_in == 0) {
                return fail("архив обрывается");
            } else if (status != Z_OK) {
                return fail("архив повреждён");
            }
        }
        return size - stream_.avail_out;
    }

    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
    std::uint64_t largest_;
    std::uint64_t produced_ = 0;
};

std::optional<std::uint64_t> octal(std::string_view field) {
    std::uint64_t value = 0;
    std::size_t at = 0;
    while (at < field.size() && field[at] == ' ') ++at;
    bool any = false;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at) {
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[at] - '0');
        any = true;
    }
    for (; at < field.size(); ++at) {
        if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
    }
    return any ? std::optional(value) : std::nullopt;
}

std::string_view c_string(const char * field, std::size_t size) {
    return {field, static_cast<std::size_t>(std::find(field, field + size, '\0') - field)};
}

// A name as the archive spells it, its NUL bytes written out.
std::string shown(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\0') out += "\\0";
        else out += c;
    }
    return out;
}

// The opening of a name too long for a cause on one line, cut where a character starts.
std::string opening(std::string_view name) {
    constexpr std::size_t shown_bytes = 100;
    if (name.size() <= shown_bytes) return std::string(name);
    std::size_t end = shown_bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    return std::string(name.substr(0, end)) + "…";
}

// The parts of a path between its slashes, "" and "." left out.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// A path below the folder split at its last slash: the folder ("" for the root) and the name.
std::pair<std::string_view, std::string_view> split(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The entry's path below the folder, its parts joined by single slashes. Absolute names, ".."
// parts, paths deeper or longer than the bounds, and a NUL, which would end the name for the
// system where the check goes on past it, are refused.
Result<std::string> inside(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return fail("в архиве путь с нулевым байтом: " + opening(shown(name)));
    }
    if (name.starts_with('/')) return fail("в архиве абсолютный путь " + opening(name));
    const std::vector<std::string_view> parts = parts_of(name);
    if (std::ranges::find(parts, "..") != parts.end()) return fail("в архиве путь с «..»: " + opening(name));
    if (parts.size() > deepest) {
        return fail("в архиве путь глубже " + std::to_string(deepest) + " уровней: " + opening(name));
    }
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.size() > longest_path) {
        return fail("в архиве путь длиннее " + std::to_string(longest_path) + " байт: " + opening(name));
    }
    return out;
}

// FNV-1a of `bytes` continued from `hash`: the hash of a path grows with each part walked.
constexpr std::uint64_t hash_start = 0xcbf29ce484222325;
std::uint64_t hash_on(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return hash;
}

// Fields of a pax extended header: "LENGTH key=value\n" records, LENGTH in decimal.
struct Pax {
    std::optional<std::string> path, linkpath;
    std::optional<std::uint64_t> size;
};

std::optional<std::uint64_t> decimal(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

Result<Pax> read_pax(std::string_view records) {
    Pax pax;
    while (!records.empty()) {
        const std::size_t space = records.find(' ');
        const auto length = space == std::string_view::npos ? std::nullopt : decimal(records.substr(0, space));
        if (!length || *length <= space + 1 || *length > records.size() || records[*length - 1] != '\n') {
            return fail("архив повреждён: заголовок pax");
        }
        const std::string_view record = records.substr(space + 1, *length - space - 2);
        const std::size_t equals = record.find('=');
        if (equals == std::string_view::npos) return fail("архив повреждён: заголовок pax");
        const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
        if (key == "path") {
            pax.path = std::string(value);
        } else if (key == "linkpath") {
            pax.linkpath = std::string(value);
        } else if (key == "size") {
            pax.size = decimal(value);
            if (!pax.size) return fail("архив повреждён: заголовок pax");
        }
        records.remove_prefix(*length);
    }
    return pax;
}

class Unpacker {
public:
    Unpacker(std::span<const std::uint8_t> archive, fs::path folder) : in_(archive), root_(std::move(folder)) {}

    Result<> run() {
        root_fd_ = Fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd_) return fail(os_error(errno, root_));
        Pax pending;
        std::optional<std::string> long_name, long_link;
        char header[block];
        while (true) {
            auto got = in_.read(header, block);
            if (!got) return failure(got);
            if (*got == 0) break;  // no end blocks: the stream ends all the same
            if (*got != block) return fail("архив обрывается");
            if (std::all_of(header, header + block, [](char c) { return c == '\0'; })) break;
            if (auto checked = check(header); !checked) return checked;

            const char type = header[156];
            const auto header_size = octal({header + 124, 12});
            if (!header_size) return fail("архив повреждён: размер записи");
            if (type == 'x' || type == 'L' || type == 'K') {
                if (*header_size > longest_name) return fail("архив повреждён: слишком длинный заголовок");
                std::string data(*header_size, '\0');
                if (auto read = in_.read_exactly(data.data(), data.size()); !read) return read;
                if (auto skipped = skip_padding(*header_size); !skipped) return skipped;
                if (type == 'x') {
                    auto pax = read_pax(data);
                    if (!pax) return failure(pax);
                    pending = std::move(*pax);
                } else {
                    // The name ends in a NUL; one within it is refused with the name.
                    (type == 'L' ? long_name : long_link) = data.substr(0, data.find_last_not_of('\0') + 1);
                }
                continue;
            }
            if (type == 'g') {
                if (auto skipped = skip(*header_size); !skipped) return skipped;
                continue;
            }
            // A pax size stands for the entry that follows it.
            const std::uint64_t size = pending.size.value_or(*header_size);
            std::string name = pending.path.value_or(long_name.value_or(""));
            if (!pending.path && !long_name) {
                const std::string_view prefix = c_string(header + 345, 155);
                name = std::string(c_string(header, 100));
                if (!prefix.empty() && std::string_view(header + 257, 5) == "ustar") name = std::string(prefix) + "/" + name;
            }
            const std::string link = pending.linkpath.value_or(long_link.value_or(std::string(c_string(header + 157, 100))));
            const auto mode = octal({header + 100, 8});
            pending = {};
            long_name.reset();
            long_link.reset();

            auto path = inside(name);
            if (!path) return failure(path);
            // The name only tells the user which entry a cause is about.
            const std::string shown_name = opening(name);
            Result<> made;
            // Nothing the archive says makes a file writable by others or set-user-ID.
            if (type == '0' || type == '\0' || type == '7') {
                made = file(*path, shown_name, size, mode.value_or(0644) & 0755);
            } else if (type == '5') {
                made = folder(*path, shown_name, mode.value_or(0755) & 0755);
            } else if (type == '2') {
                made = note_link(std::move(*path), shown_name, link, size);
            } else {
                made = fail("в архиве недопустимая запись " + shown_name);
            }
            if (!made) return made;
        }
        return finish();
    }

private:
    static Result<> check(const char * header) {
        const auto stored = octal({header + 148, 8});
        unsigned long sum = 0;
        for (std::size_t i = 0; i < block; ++i) {
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        }
        if (!stored || *stored != sum) return fail("архив повреждён: контрольная сумма заголовка");
        return {};
    }

    Result<> skip_padding(std::uint64_t size) {
        char padding[block];
        const std::size_t rest = static_cast<std::size_t>((block - size % block) % block);
        return in_.read_exactly(padding, rest);
    }

    Result<> skip(std::uint64_t size) {
        std::vector<char> buffer(64 * 1024);
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (auto read = in_.read_exactly(buffer.data(), n); !read) return read;
            left -= n;
        }
        return skip_padding(size);
    }

    // The folder at `path` below the root, made on the way. Each part is opened without
    // following a link: a path through a link the archive made would lead wherever the links
    // together point, however each alone passed its check.
    Result<Fd> reach(std::string_view path, const std::string & name) {
        Fd at(openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return fail(os_error(errno, root_));
        for (const std::string_view part : parts_of(path)) {
            const std::string part_name(part);
            // The path up to this part, for a cause.
            const auto reached = [&] { return root_ / path.substr(0, part.data() + part.size() - path.data()); };
            // Never more than 0755, whatever the umask: no folder comes out writable by others.
            if (mkdirat(at.get(), part_name.c_str(), 0755) == 0) {
                if (auto counted = in_.count(folder_cost); !counted) return failure(counted);
            } else if (errno != EEXIST) {
                return fail(os_error(errno, reached()));
            }
            Fd next(openat(at.get(), part_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                const int error = errno;
                struct stat status{};
                if (fstatat(at.get(), part_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(status.st_mode)) {
                    return fail("в архиве путь через ссылку: " + name);
                }
                return fail(os_error(error, reached()));
            }
            at = std::move(next);
        }
        return at;
    }

    Result<> file(const std::string & path, const std::string & name, std::uint64_t size, unsigned mode) {
        if (path.empty()) return fail("в архиве файл без имени");
        const auto [folder, file_name] = split(path);
        auto parent = reach(folder, name);
        if (!parent) return failure(parent);
        const fs::path target = root_ / path;
        const Fd out(openat(parent->get(), std::string(file_name).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) {
            if (errno == EEXIST) return fail("в архиве дважды " + name);
            return fail(os_error(errno, target));
        }
        std::vector<char> buffer(64 * 1024);
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (auto read = in_.read_exactly(buffer.data(), n); !read) return read;
            if (const std::error_code error = out.write_all({buffer.data(), n})) {
                return fail(Error::os(error).context(target.string()));
            }
            left -= n;
        }
        // The umask is not the maker's choice of who may run the program.
        if (fchmod(out.get(), mode) != 0) return fail(os_error(errno, target));
        return skip_padding(size);
    }

    // Never without the owner's rights, so that later entries still fit in.
    Result<> folder(const std::string & path, const std::string & name, unsigned mode) {
        auto made = reach(path, name);
        if (!made) return failure(made);
        if (fchmod(made->get(), mode | 0700) != 0) return fail(os_error(errno, root_ / path));
        return {};
    }

    Result<> note_link(std::string path, const std::string & name, const std::string & target, std::uint64_t size) {
        if (target.find('\0') != std::string::npos) {
            return fail("в архиве ссылка " + name + " на путь с нулевым байтом: " + opening(shown(target)));
        }
        if (target.size() > longest_path) {
            return fail("в архиве ссылка " + name + " на путь длиннее " + std::to_string(longest_path) + " байт");
        }
        link_bytes_ += sizeof(Link) + path.size() + name.size() + target.size();
        if (link_bytes_ > most_link_bytes) return fail("в архиве слишком много ссылок");
        links_.push_back({std::move(path), target, name});
        return skip(size);
    }

    struct Link {
        std::string path;  // below the root, its parts joined by single slashes
        std::string target;
        std::string name;
    };
    using LinksByPath = std::unordered_multimap<std::uint64_t, const Link *>;

    // A link's target walked part by part from the link's folder. It may end at another link,
    // which is checked alone; passing through one it would lead wherever the two together
    // point, whether or not what it names exists yet, so that is refused like leaving the root.
    static Result<> check_target(const Link & link, const LinksByPath & links) {
        const auto outside = [&] { return fail("ссылка " + link.name + " ведёт за пределы архива"); };
        if (link.path.empty() || link.target.empty() || link.target.starts_with('/')) return outside();
        std::string at;  // the path walked to, and the length and hash of it after each part
        std::vector<std::pair<std::size_t, std::uint64_t>> walked;
        const auto down = [&](std::string_view part) {
            std::uint64_t hash = walked.empty() ? hash_start : hash_on(walked.back().second, "/");
            if (!at.empty()) at += '/';
            at += part;
            walked.emplace_back(at.size(), hash_on(hash, part));
        };
        for (const std::string_view part : parts_of(split(link.path).first)) down(part);
        const std::vector<std::string_view> parts = parts_of(link.target);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "..") {
                if (walked.empty()) return outside();
                walked.pop_back();
                at.resize(walked.empty() ? 0 : walked.back().first);
                continue;
            }
            down(parts[i]);
            if (i + 1 == parts.size()) break;
            const auto [first, last] = links.equal_range(walked.back().second);
            for (auto found = first; found != last; ++found) {
                if (found->second->path == at) {
                    return fail("ссылка " + link.name + " ведёт через ссылку " + found->second->name);
                }
            }
        }
        return {};
    }

    Result<> finish() {
        LinksByPath by_path;
        for (const Link & link : links_) by_path.emplace(hash_on(hash_start, link.path), &link);
        for (const Link & link : links_) {
            if (auto checked = check_target(link, by_path); !checked) return checked;
        }
        for (const Link & link : links_) {
            const auto [folder, link_name] = split(link.path);
            auto parent = reach(folder, link.name);
            if (!parent) return failure(parent);
            if (symlinkat(link.target.c_str(), parent->get(), std::string(link_name).c_str()) != 0) {
                if (errno == EEXIST) return fail("в архиве дважды " + link.name);
                return fail(os_error(errno, root_ / link.path));
            }
        }
        return {};
    }

    Inflated in_;
    fs::path root_;
    Fd root_fd_;
    std::vector<Link> links_;
    std::size_t link_bytes_ = 0;
};

}  // namespace

Result<> unpack(std::span<const std::uint8_t> archive, const fs::path & folder) {
    return Unpacker(archive, folder).run();
}

}  // namespace orvel::update
