// What the application's fuzz targets share: a broken property is a finding (an abort that
// names it), and readers that take a file get the input through one file of the process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::fuzz {

[[noreturn]] inline void finding(std::string_view what) {
    std::fprintf(stderr, "finding: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void expect(bool holds, std::string_view what) {
    if (!holds) finding(what);
}

inline std::string_view text(const std::uint8_t * data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// A folder of this process's own below TMPDIR, made on first use and removed at exit.
inline const std::filesystem::path & scratch() {
    // Never destroyed: the removal registered here runs after the destructors of statics made
    // before it returned, and would find a destroyed path.
    static const std::filesystem::path * const dir = [] {
        const char * tmp = std::getenv("TMPDIR");
        auto * made = new std::filesystem::path(std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                                                ("orvel-fuzz-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*made);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return made;
    }();
    return *dir;
}

// The bytes as the whole content of `path`.
inline void write_file(const std::filesystem::path & path, std::string_view bytes) {
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) finding("cannot write the scratch file");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) finding("short scratch write");
    std::fclose(f);
}

}  // namespace orvel::fuzz
