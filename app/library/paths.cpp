/*
 * Maps item ids to files in one audio folder and removes those files as jobs end. Unless the item
 * was deleted, the older files give way only once {id}.m4a exists. The clean-up after a job
 * ignores removal errors, while remove_audio itself reports the first one it meets.
 */
#include "app/library/paths.h"

#include "core/media.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvel {

namespace {

void remove_file(const std::filesystem::path & path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<std::filesystem::path> named_data_dir() {
    const char * dir = std::getenv("MURMO_DATA_DIR");
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

std::filesystem::path Paths::item_file(std::int64_t id, std::string_view extension) const {
    return audio / (std::to_string(id) + std::string(extension));
}

std::filesystem::path Paths::audio_file(std::int64_t id) const {
    const auto m4a = copy_path(id);
    if (present(m4a)) return m4a;
    const auto mp3 = item_file(id, ".mp3");
    return present(mp3) ? mp3 : m4a;
}

void Paths::drop_unfinished_copy(std::int64_t id) const { remove_file(media::unfinished(copy_path(id))); }

void Paths::drop_copied_recording(std::int64_t id) const {
    // Without the copy the capture may be the only audio there is, so it stays.
    if (present(copy_path(id))) remove_file(recording(id));
}

void Paths::settle(std::int64_t id, bool deleted) const {
    if (deleted) {
        (void)remove_audio(audio, id);
    } else if (present(copy_path(id))) {
        remove_file(item_file(id, ".mp3"));
    }
}

Result<> Paths::remove_audio(const std::filesystem::path & audio, std::int64_t id) {
    // item_file reads only `audio`, so the other two paths can stay empty.
    const Paths paths{{}, {}, audio};
    for (const char * extension : {".m4a", ".mp3", ".wav", ".part"}) {
        // unlink refuses a folder, whereas std::filesystem::remove would delete an empty one.
        const auto path = paths.item_file(id, extension);
        // Files only: a folder of that name is not the item's audio and is never deleted.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        return fail(Error::os(std::error_code(errno, std::system_category())).context("удаление " + path.string()));
    }
    return {};
}

bool Paths::present(const std::filesystem::path & path) {
    std::error_code error;
    // This overload returns false on an error instead of throwing. It follows links, so a link to
    // nothing counts as absent.
    return std::filesystem::exists(path, error);
}

}  // namespace orvel
