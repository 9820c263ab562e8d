// Fixtures of the update tests: minisign keys made by Debian's minisign at test time, the
// release archives of support/tar_bytes.h, and files.
#pragma once

#include "support/speak.h"
#include "support/tar_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

inline std::string read_file(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path & path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

inline std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), nullptr,
                      &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

// A program as the install checks it: the running program's ELF header, with another machine
// number when one is given and in the other byte order when asked, then `body`.
inline std::string elf_program(std::string_view body, std::optional<std::uint16_t> machine = std::nullopt,
                               bool big_endian = false) {
    std::string header(64, '\0');
    std::ifstream("/proc/self/exe", std::ios::binary).read(header.data(), 64);
    // This computer's programs are little-endian.
    const std::uint16_t number =
        machine.value_or(static_cast<std::uint16_t>(static_cast<unsigned char>(header[18]) |
                                                    static_cast<unsigned char>(header[19]) << 8));
    header[5] = big_endian ? 2 : 1;
    header[big_endian ? 19 : 18] = static_cast<char>(number & 0xff);
    header[big_endian ? 18 : 19] = static_cast<char>(number >> 8);
    return header + std::string(body);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A minisign key pair of its own.
class Keys {
public:
    Keys() {
        run("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() +
            "' >/dev/null 2>&1 </dev/null");
    }

    // The public key as the configuration holds it: Base64 of the key file.
    std::string configured() const { return base64(read_file(dir_ / "key.pub")); }

    // The Base64 of the signature file of `bytes`, as a manifest carries it.
    std::string sign(std::string_view bytes, const std::string & trusted_comment, bool legacy = false) const {
        const auto file = dir_ / "signed";
        write_file(file, bytes);
        run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() + "' -m '" +
            file.string() + "' -x '" + (dir_ / "signed.minisig").string() + "' -t '" + trusted_comment +
            "' >/dev/null 2>&1 </dev/null");
        return base64(read_file(dir_ / "signed.minisig"));
    }

private:
    TempDir dir_;
};

}  // namespace orvel::test
