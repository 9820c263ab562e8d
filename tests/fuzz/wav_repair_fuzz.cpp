// libFuzzer target: the queue's repair of a WAV header that a crash left behind, on any file.
// A repaired RIFF file counts exactly its whole blocks, a second repair changes nothing, and a
// file of another layout is left as it was.
#include "app/recording/wav.h"
#include "fuzz_kit.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string content(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string & bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using orvel::fuzz::expect;
    const std::filesystem::path file = orvel::fuzz::scratch() / "12.wav";
    const std::string before(orvel::fuzz::text(data, size));
    orvel::fuzz::write_file(file, before);
    const auto repaired = orvel::wav::repair_header(file);
    const std::string after = content(file);
    expect(after.size() == before.size(), "the repair changed the file's length");
    const bool riff = size >= 44 && before.compare(0, 4, "RIFF") == 0 && before.compare(36, 4, "data") == 0;
    if (!repaired || !riff) {
        expect(after == before, "a file that was not repaired changed");
    } else {
        const std::uint64_t block = std::max<std::uint64_t>(1, static_cast<unsigned char>(before[32]) |
                                                                   static_cast<unsigned char>(before[33]) << 8);
        const std::uint64_t data_bytes = (size - 44) / block * block;
        expect(le32(after, 40) == data_bytes && le32(after, 4) == data_bytes + 36, "the sizes do not count the blocks");
        expect(after.compare(8, 32, before, 8, 32) == 0 && after.compare(44, std::string::npos, before, 44) == 0,
               "the repair changed more than the two sizes");
        expect(orvel::wav::repair_header(file).has_value() && content(file) == after, "a second repair changed the file");
    }
    (void)orvel::wav::channels(file);
    return 0;
}
