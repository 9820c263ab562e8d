/*
 * Names an item's audio files as folder, id and extension, so id 7 gives "7.m4a", and finds or
 * deletes them by probing the known extensions.
 */
#include "app/paths.h"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvel {

namespace {

std::filesystem::path item_file(const std::filesystem::path & audio, std::int64_t id, const char * extension) {
    return audio / (std::to_string(id) + extension);
}

// The error_code overload does not throw: when the file system cannot answer, the file counts as
// absent and the lookup moves on.
bool readable(const std::filesystem::path & path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

std::filesystem::path Paths::audio_file(std::int64_t id) const {
    const auto m4a = item_file(audio, id, ".m4a");
    if (readable(m4a)) return m4a;
    const auto mp3 = item_file(audio, id, ".mp3");
    return readable(mp3) ? mp3 : m4a;
}

Result<> Paths::remove_audio(const std::filesystem::path & audio, std::int64_t id) {
    for (const char * extension : {".m4a", ".mp3", ".wav", ".part"}) {
        const auto path = item_file(audio, id, extension);
        // Files only: a folder of that name is not the item's audio and is never deleted.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        // Saved at once, since building the message and the path string may overwrite errno.
        const int cause = errno;
        return std::unexpected(Error(std::system_category().message(cause)).context("удаление " + path.string()));
    }
    return {};
}

}  // namespace orvel
