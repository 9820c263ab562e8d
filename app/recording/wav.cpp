/*
 * Writes 16-bit PCM WAV files and mends their length fields. Samples gather in a buffer that is
 * appended when full, while the lengths at offsets 4 and 40 are patched in place by a flush, so
 * between flushes the header trails the data. After a failed write the byte count in memory may be
 * behind the file, so giving back room and settling measure the file itself, then truncate and
 * rewrite the lengths. The header repair works from a path alone, without a writer.
 */
#include "app/recording/wav.h"

#include "core/child.h"
#include "core/file_error.h"
#include "core/private_files.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>

namespace orvel::wav {

namespace {

constexpr std::size_t header_size = 44;

std::uint32_t le32(const unsigned char * bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_le32(unsigned char * bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reads errno, so it has to run before another call can change it.
std::unexpected<Error> os_failure() { return fail(file_error(errno)); }

void put_le16(unsigned char * bytes, std::uint32_t value) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

constexpr std::size_t buffer_size = 8192;
constexpr std::uint32_t rate = 48000;

}  // namespace

Result<Writer> Writer::create(const std::filesystem::path & path, int channels) {
    auto opened = private_files::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return fail(file_error(opened.error()));
    Fd fd = std::move(*opened);
    // Stereo gives 4 bytes a frame, hence a byte rate of 48000 * 4 = 192000 in the header.
    const auto block = static_cast<std::uint32_t>(2 * channels);
    std::array<unsigned char, header_size> header{};
    std::memcpy(header.data(), "RIFF", 4);
    std::memcpy(header.data() + 8, "WAVEfmt ", 8);
    put_le32(header.data() + 16, 16);
    put_le16(header.data() + 20, 1);
    put_le16(header.data() + 22, static_cast<std::uint32_t>(channels));
    put_le32(header.data() + 24, rate);
    put_le32(header.data() + 28, rate * block);
    put_le16(header.data() + 32, block);
    put_le16(header.data() + 34, 16);
    std::memcpy(header.data() + 36, "data", 4);
    if (const auto e = fd.write_all({reinterpret_cast<const char *>(header.data()), header.size()})) return fail(file_error(e));
    Writer writer(std::move(fd), block);
    writer.buffer_.reserve(buffer_size);
    return writer;
}

Result<> Writer::write(std::span<const std::int16_t> samples) {
    for (const std::int16_t sample : samples) {
        // Draining before the pair of bytes would overflow keeps the buffer within its reserved
        // size.
        if (buffer_.size() + 2 > buffer_size) {
            if (auto drained = drain(); !drained) return drained;
        }
        const auto bits = static_cast<std::uint16_t>(sample);
        buffer_.push_back(static_cast<unsigned char>(bits));
        buffer_.push_back(static_cast<unsigned char>(bits >> 8));
    }
    return {};
}

// On failure the buffer and data_ stay as they were, although part of the bytes may already be in
// the file.
Result<> Writer::drain() {
    if (buffer_.empty()) return {};
    if (const auto e = fd_.write_all({reinterpret_cast<const char *>(buffer_.data()), buffer_.size()})) return fail(file_error(e));
    data_ += buffer_.size();
    buffer_.clear();
    return {};
}

Result<> Writer::flush() {
    if (auto drained = drain(); !drained) return drained;
    // The limits of a recording keep the data below 4 GiB; the RIFF size counts 36 more bytes.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_, std::numeric_limits<std::uint32_t>::max() - 36));
    unsigned char field[4];
    put_le32(field, length + 36);
    // pwrite leaves the file position at the end of the data, so the next drain still appends.
    if (::pwrite(fd_.get(), field, 4, 4) != 4) return os_failure();
    put_le32(field, length);
    if (::pwrite(fd_.get(), field, 4, 40) != 4) return os_failure();
    return {};
}

// The buffer is emptied first so that the closing flush writes only the length fields. `frames`
// must not exceed what the file holds, or ftruncate would lengthen it.
Result<> Writer::keep(std::uint64_t frames) {
    buffer_.clear();
    const auto size = static_cast<off_t>(header_size + frames * block_);
    // Truncating does not move the file position; without the seek the next write would leave a
    // gap of zeros.
    if (::ftruncate(fd_.get(), size) != 0 || ::lseek(fd_.get(), size, SEEK_SET) < 0) return os_failure();
    data_ = frames * block_;
    return flush();
}

Result<bool> Writer::give_back(std::uint64_t bytes) {
    auto frames = this->frames();
    if (!frames) return failure(frames);
    if (*frames == 0) return false;
    // Drops at least one frame and at most all: in stereo, 4096 bytes are 1024 frames, so a file
    // of 100 frames is cut to none.
    if (auto kept = keep(*frames - std::min(*frames, std::max<std::uint64_t>(1, bytes / block_))); !kept) {
        return failure(kept);
    }
    return true;
}

Result<std::uint64_t> Writer::settle() {
    auto frames = this->frames();
    if (!frames) return failure(frames);
    if (auto kept = keep(*frames); !kept) return failure(kept);
    return *frames;
}

// Measured from the file size, not data_, which misses a partly failed write. A stereo file of
// 1051 bytes holds (1051 - 44) / 4 = 251 frames, the last 3 bytes left out.
Result<std::uint64_t> Writer::frames() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return os_failure();
    const auto held = static_cast<std::uint64_t>(info.st_size);
    // A write cut short by the full disk may have left part of a frame.
    return held < header_size ? 0 : (held - header_size) / block_;
}

Result<> repair_header(const std::filesystem::path & path) {
    auto opened = private_files::open(path, O_RDWR);
    if (!opened) return fail(file_error(opened.error()));
    const Fd fd = std::move(*opened);
    std::array<unsigned char, header_size> header{};
    std::size_t have = 0;
    // A read may return fewer bytes than asked, so it repeats until the header is complete.
    while (have < header.size()) {
        const auto n = fd.read(header.data() + have, header.size() - have);
        if (!n) return fail(file_error(n.error()));
        if (*n == 0) return fail("файл короче заголовка WAV");
        have += *n;
    }
    if (std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + 36, "data", 4) != 0) return {};

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return os_failure();
    // A block size of 0 in the header counts as 1, which avoids dividing by zero.
    const std::uint64_t block = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(header[32]) | static_cast<std::uint64_t>(header[33]) << 8);
    // The header was read in full, so the subtraction cannot wrap. With 2-byte blocks, 1049 bytes
    // give 1004 of data; the odd byte stays in the file, uncounted.
    const std::uint64_t data = (static_cast<std::uint64_t>(info.st_size) - header_size) / block * block;
    // The RIFF size counts 36 header bytes on top of the data.
    if (data + 36 > std::numeric_limits<std::uint32_t>::max()) return fail("запись больше 4 ГиБ");
    const auto length = static_cast<std::uint32_t>(data);
    if (le32(header.data() + 40) == length && le32(header.data() + 4) == length + 36) return {};

    unsigned char field[4];
    put_le32(field, length);
    if (::pwrite(fd.get(), field, 4, 40) != 4) return os_failure();
    put_le32(field, length + 36);
    if (::pwrite(fd.get(), field, 4, 4) != 4) return os_failure();
    if (::fsync(fd.get()) != 0) return os_failure();
    return {};
}

std::optional<int> channels(const std::filesystem::path & path) {
    SF_INFO info{};
    SNDFILE * file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    sf_close(file);
    // libsndfile opens many formats, and the mask leaves just the container type to compare,
    // whatever the sample encoding.
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) return std::nullopt;
    return info.channels;
}

}  // namespace orvel::wav
