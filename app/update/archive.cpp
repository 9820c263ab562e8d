#include "app/update/archive.h"

#include "core/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block = 512;
constexpr std::uint64_t longest_name = 64 * 1024;
constexpr std::uint64_t mib = 1024 * 1024;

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
        const std::size_t got = size - stream_.avail_out;
        produced_ += got;
        if (produced_ > largest_) {
            return fail("распакованный архив больше " + std::to_string((largest_ + mib - 1) / mib) + " МБ");
        }
        return got;
    }

    // Exactly `size` bytes.
    Result<> read_exactly(void * out, std::size_t size) {
        auto got = read(out, size);
        if (!got) return failure(got);
        if (*got != size) return fail("архив обрывается");
        return {};
    }

private:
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

// The entry's path below the folder; absolute names and ".." parts are refused, and so is a
// NUL, which would end the name for the system where the check goes on past it.
Result<fs::path> inside(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return fail("в архиве путь с нулевым байтом: " + shown(name));
    if (name.starts_with('/')) return fail("в архиве абсолютный путь " + std::string(name));
    fs::path out;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, end - at);
        if (part == "..") return fail("в архиве путь с «..»: " + std::string(name));
        if (!part.empty() && part != ".") out /= part;
        at = end + 1;
    }
    return out;
}

// A link's target read from the link's own folder stays below the archive's root.
bool stays_inside(const fs::path & link, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    const fs::path folder = link.parent_path();
    long depth = static_cast<long>(std::distance(folder.begin(), folder.end()));
    for (const fs::path & part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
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
            Result<> made;
            // Nothing the archive says makes a file writable by others or set-user-ID.
            if (type == '0' || type == '\0' || type == '7') made = file(*path, name, size, mode.value_or(0644) & 0755);
            else if (type == '5') made = folder(*path, name, mode.value_or(0755) & 0755);
            else if (type == '2') made = note_link(*path, name, link, size);
            else made = fail("в архиве недопустимая запись " + name);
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

    // The folder at `path` below the root, made on the way when `make`. Each part is opened
    // without following a link: a path through a link the archive made would lead wherever
    // the links together point, however each alone passed its check.
    Result<Fd> reach(const fs::path & path, const std::string & name, bool make) const {
        Fd at(openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return fail(os_error(errno, root_));
        fs::path reached = root_;
        for (const fs::path & part : path) {
            reached /= part;
            // Never more than 0755, whatever the umask: no folder comes out writable by others.
            if (make && mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(os_error(errno, reached));
            }
            Fd next(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                const int error = errno;
                struct stat status{};
                if (fstatat(at.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
                    return fail("в архиве путь через ссылку: " + name);
                }
                return fail(os_error(error, reached));
            }
            at = std::move(next);
        }
        return at;
    }

    Result<> file(const fs::path & path, const std::string & name, std::uint64_t size, unsigned mode) {
        if (path.empty()) return fail("в архиве файл без имени");
        auto parent = reach(path.parent_path(), name, true);
        if (!parent) return failure(parent);
        const fs::path target = root_ / path;
        const Fd out(openat(parent->get(), path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode));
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

    Result<> folder(const fs::path & path, const std::string & name, std::uint64_t mode) {
        if (auto made = reach(path, name, true); !made) return failure(made);
        // Applied at the end, and never without the owner's rights, so later entries still fit in.
        folders_.push_back({path, name, static_cast<unsigned>(mode | 0700)});
        return {};
    }

    Result<> note_link(const fs::path & path, const std::string & name, const std::string & target, std::uint64_t size) {
        if (target.find('\0') != std::string::npos) {
            return fail("в архиве ссылка " + name + " на путь с нулевым байтом: " + shown(target));
        }
        if (path.empty() || !stays_inside(path, target)) return fail("ссылка " + name + " ведёт за пределы архива");
        links_.push_back({path, target, name});
        return skip(size);
    }

    Result<> finish() {
        for (const Link & link : links_) {
            auto parent = reach(link.path.parent_path(), link.name, true);
            if (!parent) return failure(parent);
            if (symlinkat(link.target.c_str(), parent->get(), link.path.filename().c_str()) != 0) {
                if (errno == EEXIST) return fail("в архиве дважды " + link.name);
                return fail(os_error(errno, root_ / link.path));
            }
        }
        // Each link read one at a time stays inside; through one another they still must.
        std::error_code error;
        const fs::path root = fs::canonical(root_, error);
        if (error) return fail(Error::os(error).context(root_.string()));
        for (const Link & link : links_) {
            const fs::path resolved = fs::weakly_canonical(root_ / link.path, error);
            const fs::path relative = resolved.lexically_relative(root);
            if (error || relative.empty() || *relative.begin() == "..") {
                return fail("ссылка " + link.name + " ведёт за пределы архива");
            }
        }
        for (const Folder & made : folders_) {
            auto opened = reach(made.path, made.name, false);
            if (!opened) return failure(opened);
            if (fchmod(opened->get(), made.mode) != 0) return fail(os_error(errno, root_ / made.path));
        }
        return {};
    }

    struct Link {
        fs::path path;
        std::string target;
        std::string name;
    };
    struct Folder {
        fs::path path;
        std::string name;
        unsigned mode;
    };

    Inflated in_;
    fs::path root_;
    Fd root_fd_;
    std::vector<Link> links_;
    std::vector<Folder> folders_;
};

}  // namespace

Result<> unpack(std::span<const std::uint8_t> archive, const fs::path & folder) {
    return Unpacker(archive, folder).run();
}

}  // namespace orvel::update
