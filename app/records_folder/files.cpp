// Safe writes into the records folder and the names of its files.
#include "app/records_folder/folder.h"

#include "common/utf8.h"
#include "core/child.h"
#include "core/file_error.h"
#include "core/publish.h"
#include "core/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::folder {

namespace fs = std::filesystem;

namespace {

// Unique temporary names within the process; the value before the increment is used.
std::atomic<std::uint32_t> count{0};

std::unexpected<Error> os_failure(int code = errno) { return fail(file_error(code)); }

Error not_saved(Error cause, const fs::path & target) {
    return std::move(cause).context("не удалось сохранить " + target.string());
}

// Closing can report a failed write of the file system.
Result<> close(Fd & fd) {
    if (::close(fd.release()) != 0 && errno != EINTR) return os_failure();
    return {};
}

Result<> write_all(const Fd & fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A source opened without waiting, with its length at the opening. What is no file is refused
// by what it is: a pipe would hold the opening, and every write of the folder behind it, for
// good, and a device (or a link to one, which anyone may plant at audio/<id>.m4a) would be
// copied until the disk is full.
Result<std::pair<Fd, std::uint64_t>> open_source(const fs::path & path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!fd) {
        const int code = errno;
        // A socket cannot be opened at all: the error says what is there.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(file_error(not_a_file(st.st_mode)));
        return os_failure(code);
    }
    if (::fstat(fd.get(), &st) != 0) return os_failure();
    if (!S_ISREG(st.st_mode)) return fail(file_error(not_a_file(st.st_mode)));
    return std::pair(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

// Calls `each` with successive blocks of the file, as long as it was when opened: what is
// added meanwhile is not read.
Result<> read_blocks(const fs::path & path, const std::function<Result<>(std::string_view)> & each) {
    auto opened = open_source(path);
    if (!opened) return failure(opened);
    const auto & [fd, length] = *opened;
    std::array<char, 1 << 16> block;
    for (std::uint64_t left = length; left > 0;) {
        const auto n = fd.read(block.data(), std::min<std::uint64_t>(left, block.size()));
        if (!n) return os_failure(n.error().value());
        if (*n == 0) return {};
        left -= *n;
        if (auto done = each({block.data(), *n}); !done) return done;
    }
    return {};
}

Result<std::string> contents(const fs::path & path) {
    std::string bytes;
    auto read = read_blocks(path, [&](std::string_view block) -> Result<> {
        bytes += block;
        return {};
    });
    if (!read) return failure(read);
    return bytes;
}

// A fresh temporary file beside the target. Never opens something already there, so a link
// planted under the name cannot redirect the write; a name taken by a leftover is skipped.
Result<std::pair<fs::path, Fd>> open_temporary(const fs::path & target) {
    constexpr int attempts = 100;
    for (int i = 1;; ++i) {
        fs::path name = temporary_name(target);
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return std::pair(std::move(name), std::move(fd));
        if (errno != EEXIST || i == attempts) return os_failure();
    }
}

// A file that takes another's place keeps that file's permissions rather than the
// temporary's defaults: a private document stays private.
Result<> keep_mode(const Fd & fd, const fs::path & target) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return os_failure();
    return {};
}

using Fill = std::function<Result<>(const Fd &)>;
// Publishes the flushed temporary file, or reports that it did not (and removed it).
using Finish = std::function<Result<bool>(const fs::path & temporary, const fs::path & target)>;

// Writes under a temporary name, flushes, then lets `finish` publish. On failure the temporary
// file is gone and the target is as it was.
Result<bool> publish(const fs::path & target, const Fill & fill, const Finish & finish) {
    auto opened = open_temporary(target);
    auto published = [&]() -> Result<bool> {
        if (!opened) return failure(opened);
        auto & [name, fd] = *opened;
        if (auto filled = fill(fd); !filled) return failure(filled);
        if (auto kept = keep_mode(fd, target); !kept) return failure(kept);
        if (const auto e = media::settle(fd)) return os_failure(e.value());
        if (auto closed = close(fd); !closed) return failure(closed);
        return finish(name, target);
    }();
    if (!published) {
        if (opened) ::unlink(opened->first.c_str());
        return fail(not_saved(std::move(published.error()), target));
    }
    // The file itself is safe already; a folder that cannot be flushed changes nothing.
    if (*published) (void)media::settle_name(target);
    return published;
}

Fill bytes_fill(std::string_view bytes) {
    return [bytes](const Fd & fd) { return write_all(fd, bytes); };
}

Fill copy_fill(const fs::path & source) {
    return [&source](const Fd & fd) {
        return read_blocks(source, [&](std::string_view block) { return write_all(fd, block); });
    };
}

Result<bool> claimed(const fs::path & temporary, const fs::path & target) {
    if (auto done = claim(temporary, target); !done) return failure(done);
    return true;
}

Result<> without_flag(Result<bool> published) {
    if (!published) return failure(published);
    return {};
}

Result<bool> renamed_over(const fs::path & temporary, const fs::path & target) {
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return os_failure();
    return true;
}

bool exists_at(const fs::path & path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether `text` reads as an unsigned 32-bit decimal number: digits after at most one "+".
bool u32_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string file_name(std::string_view title) {
    constexpr std::string_view unsafe = "/\\*?\"<>|";
    const std::string repaired = utf8::repaired(title);
    std::string mapped;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < repaired.size();) {
        std::size_t length = 1;  // of the character in the repaired title
        while (at + length < repaired.size() && (static_cast<unsigned char>(repaired[at + length]) & 0xC0) == 0x80)
            ++length;
        const auto byte = static_cast<unsigned char>(repaired[at]);
        // In well-formed UTF-8, C2 80 to C2 9F are exactly the C1 controls.
        const bool c1 = byte == 0xC2 && length == 2 && static_cast<unsigned char>(repaired[at + 1]) <= 0x9F;
        std::string_view kept(repaired.data() + at, length);
        if (byte == ':') {
            kept = "-";
        } else if (byte < 0x20 || byte == 0x7F || c1 || unsafe.find(static_cast<char>(byte)) != std::string_view::npos) {
            kept = "_";
        }
        if (chars == name_chars || mapped.size() + kept.size() > name_bytes) break;
        mapped += kept;
        ++chars;
        at += length;
    }
    const std::string_view trimmed = text::trim(mapped, [](char32_t c) { return c == U'.' || c == U' '; });
    return trimmed.empty() ? "Запись" : std::string(trimmed);
}

std::string hash(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string out;
    constexpr std::string_view hex = "0123456789abcdef";
    for (const unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

Result<std::string> file_hash(const fs::path & path) {
    auto bytes = contents(path);
    if (!bytes) return failure(bytes);
    return hash(*bytes);
}

fs::path real(const fs::path & path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

bool same_path(const fs::path & a, const fs::path & b) {
    auto parts = [](const fs::path & p) {
        std::vector<fs::path> out;
        for (const auto & part : p) {
            if (part != "." && !part.empty()) out.push_back(part);
        }
        return out;
    };
    return parts(a) == parts(b);
}

bool same_file(const fs::path & a, const fs::path & b) { return same_path(real(a), real(b)); }

fs::path file_in(const fs::path & dir, std::string_view name, std::string_view extension) {
    std::string file(name);
    file += '.';
    file += extension;
    return dir / file;
}

std::string temporary_prefix(std::int64_t pid) { return std::string(temporary_start) + std::to_string(pid) + "-"; }

fs::path temporary_name(const fs::path & target) {
    const std::uint32_t n = count.fetch_add(1);
    return target.parent_path() / (temporary_prefix(::getpid()) + std::to_string(n) + std::string(temporary_end));
}

Result<> claim(const fs::path & temporary, const fs::path & target) {
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        // The file has its name now, but an old name that stays is a second copy (a rename
        // that left both names), so that failure is the claim's.
        if (::unlink(temporary.c_str()) != 0) return os_failure();
        return {};
    }
    if (errno == EEXIST) return os_failure();
    // No hard links here: a rename that refuses to replace, where the file system has one.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_failure();
    if (exists_at(target)) return os_failure(EEXIST);
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return os_failure();
    return {};
}

Result<> rename(const fs::path & from, const fs::path & to) {
    // Same file: a change the file system does not tell apart, such as letter case.
    Result<> moved;
    if (!same_file(from, to)) {
        moved = claim(from, to);
    } else if (std::rename(from.c_str(), to.c_str()) != 0) {
        moved = os_failure();
    }
    if (!moved) return fail(not_saved(std::move(moved.error()), to));
    (void)media::settle_name(to);
    return {};
}

Result<> create(const fs::path & target, std::string_view bytes) {
    return without_flag(publish(target, bytes_fill(bytes), claimed));
}

Result<> create_copy(const fs::path & target, const fs::path & source) {
    return without_flag(publish(target, copy_fill(source), claimed));
}

Result<> overwrite(const fs::path & target, std::string_view bytes) {
    return without_flag(publish(target, bytes_fill(bytes), renamed_over));
}

Result<> overwrite_copy(const fs::path & target, const fs::path & source) {
    return without_flag(publish(target, copy_fill(source), renamed_over));
}

Result<bool> replace(const fs::path & target, std::string_view bytes, std::string_view expected,
                     const std::function<void()> & before_swap) {
    return publish(target, bytes_fill(bytes), [&](const fs::path & temporary, const fs::path &) -> Result<bool> {
        auto current = file_hash(target);
        if (!current) return failure(current);
        if (*current != expected) {
            ::unlink(temporary.c_str());
            return false;
        }
        if (before_swap) before_swap();
        // Swapped, not renamed over: a save that came after the check is in what was swapped
        // out, and goes back under its name.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_failure();
            return renamed_over(temporary, target);  // no swap on this file system
        }
        const auto swapped = contents(temporary);
        if (swapped && hash(*swapped) == expected) {
            ::unlink(temporary.c_str());
            return true;
        }
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0 &&
            std::rename(temporary.c_str(), target.c_str()) != 0) {
            return os_failure();
        }
        ::unlink(temporary.c_str());
        return false;
    });
}

std::string choose_name(const fs::path & dir, std::string_view base, std::string_view audio_extension,
                        std::string_view text_extension, const std::vector<fs::path> & own,
                        const std::optional<fs::path> & kept) {
    auto free = [&](const std::string & name) {
        for (const std::string_view extension : {audio_extension, text_extension}) {
            const fs::path path = file_in(dir, name, extension);
            const bool mine = std::ranges::any_of(own, [&](const fs::path & p) { return same_file(path, p); });
            if (!mine && exists_at(path)) return false;
        }
        return true;
    };
    if (kept) {
        const std::string stem = kept->stem().string();
        const std::string_view rest = std::string_view(stem).substr(std::min(stem.size(), base.size()));
        const bool ours = stem.starts_with(base) && (rest.empty() || (rest.starts_with(' ') && u32_number(rest.substr(1))));
        if (ours && free(stem)) return stem;
    }
    if (free(std::string(base))) return std::string(base);
    for (std::uint64_t n = 2;; ++n) {
        std::string name = std::string(base) + " " + std::to_string(n);
        if (free(name)) return name;
    }
}

}  // namespace orvel::folder
