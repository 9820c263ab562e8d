// UTF-8 text from outside bytes (a child's output, file names).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel {

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// A path as the user reads it: its bytes with invalid UTF-8 replaced.
std::string display(const std::filesystem::path & path);

}  // namespace orvel
