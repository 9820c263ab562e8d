// Byte-level GGUF builder, for files ggml's writer would never make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::test {

// Appends fields to one byte string, with calls chained in file order. Nothing is validated, so
// counts, types and offsets may contradict the data.
class Raw {
public:
    template <class T>
    Raw & put(T v) {
        // Copies the value in the host's byte order; the width of T is the width in the file,
        // hence the explicit types at the calls.
        bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
        return *this;
    }
    Raw & str(const std::string & s) {
        // A 64-bit length comes first, and no terminator follows.
        put<uint64_t>(s.size());
        bytes += s;
        return *this;
    }
    Raw & header(int64_t n_tensors, int64_t n_kv) {
        bytes += "GGUF";
        return put<uint32_t>(3).put<int64_t>(n_tensors).put<int64_t>(n_kv);
    }
    // 8 is GGUF's type code for a string value.
    Raw & kv_str(const std::string & key, const std::string & value) { return str(key).put<int32_t>(8).str(value); }
    Raw & tensor(const std::string & name, std::vector<int64_t> ne, int32_t type, uint64_t offset) {
        str(name).put<uint32_t>(static_cast<uint32_t>(ne.size()));
        for (int64_t n : ne) put(n);
        return put(type).put(offset);
    }
    Raw & pad(size_t alignment = 32) {
        // Rounds up: 33 bytes become 64, while 64 stay 64.
        bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0');
        return *this;
    }
    Raw & data(size_t n) {
        // Non-zero filler stays distinguishable from the zero padding.
        bytes.append(n, '\x01');
        return *this;
    }
    std::string bytes;
};

// Writes the bytes to dir/name and returns the path.
inline std::string write_bytes(const std::filesystem::path & dir, const std::string & name, const std::string & bytes) {
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace orvel::test
