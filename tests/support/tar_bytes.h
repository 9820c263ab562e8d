// Release archives written entry by entry, so that an archive can hold what no tar program
// writes: for the update tests and the fuzzer's seeds.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::test {

// One tar entry: type '0' a file, '5' a folder, '2' a symbolic link, 'x' a pax header, or any
// other type byte.
struct Entry {
    std::string name;
    char type = '0';
    std::string data;
    std::string link;
    unsigned mode = 0644;
};

// One record of a pax header's data: "LENGTH key=value\n", LENGTH counting itself.
inline std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t rest = key.size() + value.size() + 3;  // the blank, "=" and the newline
    std::size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length) ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Writes the checksum of a 512-byte header into it, over whatever the header holds.
inline void stamp_checksum(char * header) {
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + 148, 8, "%06o", sum);
}

// A ustar archive of the entries.
inline std::string tar(const std::vector<Entry> & entries) {
    std::string out;
    for (const Entry & entry : entries) {
        char header[512] = {};
        std::snprintf(header, 100, "%s", entry.name.c_str());
        std::snprintf(header + 100, 8, "%07o", entry.mode);
        std::snprintf(header + 108, 8, "%07o", 0);
        std::snprintf(header + 116, 8, "%07o", 0);
        std::snprintf(header + 124, 12, "%011zo", entry.data.size());
        std::snprintf(header + 136, 12, "%011o", 0);
        header[156] = entry.type;
        std::snprintf(header + 157, 100, "%s", entry.link.c_str());
        std::memcpy(header + 257, "ustar\0" "00", 8);
        stamp_checksum(header);
        out.append(header, sizeof header);
        out += entry.data;
        out.append((512 - entry.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

inline std::string gzip(std::string bytes) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    return out;
}

inline std::string tar_gz(const std::vector<Entry> & entries) { return gzip(tar(entries)); }

}  // namespace orvel::test
