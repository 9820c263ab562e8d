// libFuzzer target: the records folder's settings from outside text. The bytes are the
// desktop's user-dirs.dirs, from which the default folder is found, and a title the user typed,
// from which a file name is made, and the name of a document format.
#include "app/records_folder/folder.h"
#include "common/utf8.h"
#include "fuzz_kit.h"

#include <cstdlib>

namespace {

using orvel::fuzz::expect;
namespace fs = std::filesystem;

void check_file_name(std::string_view title) {
    const std::string name = orvel::folder::file_name(title);
    expect(!name.empty(), "an empty file name");
    expect(orvel::utf8::valid(name), "a file name that is not UTF-8");
    std::size_t chars = 0;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        expect(byte >= 0x20 && byte != 0x7F && std::string_view("/\\*?\"<>|:").find(c) == std::string_view::npos,
               "a file name with a character other systems trouble over");
        chars += (byte & 0xC0) != 0x80;
    }
    expect(chars <= orvel::folder::name_chars, "a file name over its characters");
    expect(name.size() <= orvel::folder::name_bytes, "a file name with no room left for a number and an extension");
    expect(name.front() != '.' && name.front() != ' ' && name.back() != '.' && name.back() != ' ',
           "a file name that starts or ends with a dot or a blank");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const fs::path & home = orvel::fuzz::scratch();
    fs::create_directories(home / "config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("XDG_MUSIC_DIR");
    ::unsetenv("MURMO_DATA_DIR");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    const std::string_view bytes = orvel::fuzz::text(data, size);
    orvel::fuzz::write_file(orvel::fuzz::scratch() / "config/user-dirs.dirs", bytes);
    const fs::path folder = orvel::folder::default_path("/data");
    expect(folder.is_absolute() && folder.filename() == "Orvel", "a default folder that is not an absolute …/Orvel");
    check_file_name(bytes);
    if (const auto format = orvel::Format::from_extension(bytes)) {
        expect(orvel::Format::from_extension(format->name()) == format, "a format that does not read back");
    }
    return 0;
}
