// Small file helpers for the records-folder tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orvel::test {

inline void put(const std::filesystem::path & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The names directly in a folder.
inline std::set<std::string> listing(const std::filesystem::path & dir) {
    std::set<std::string> names;
    for (const auto & entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace orvel::test
