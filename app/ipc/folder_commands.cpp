// Records-folder commands: where the folder is and the format of new documents, choosing and
// opening it, and showing one item's copies, written first when it has none yet.
#include "app/ipc/arguments.h"
#include "app/records_folder/folder.h"

#include <algorithm>
#include <filesystem>

namespace orvel::commands {

namespace fs = std::filesystem;

namespace {

// The folder itself, else its nearest ancestor that exists; nothing when none does.
std::optional<fs::path> nearest_directory(fs::path path) {
    while (!path.empty()) {
        std::error_code error;
        if (fs::is_directory(path, error)) return path;
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    return std::nullopt;
}

Result<Json> settings(const Context & c) {
    auto settings = c.app->folder->settings();
    if (!settings) return failure(settings);
    return written(*settings);
}

// Creates and moves nothing: the folder is made when a copy is written or it is opened, and
// copies already written stay where they are.
Result<bool> choose(const Context & c) {
    auto settings = c.app->folder->settings();
    if (!settings) return failure(settings);
    auto chosen = c.shell->dialogs().choose_folder({"Папка для записей", nearest_directory(settings->path), "", {}});
    if (!chosen) return failure(chosen);
    if (!*chosen) return false;
    if (auto unicode = folder::check_unicode(**chosen); !unicode) return failure(unicode);
    if (auto stored = c.app->store->set_setting("folder", (*chosen)->native()); !stored) return failure(stored);
    return true;
}

// Documents already written keep their format.
Result<> set_format(const Context & c, Format format) { return c.app->store->set_setting("folder_format", format.name()); }

Result<> open(const Context & c) {
    auto folder = c.app->folder->create();
    if (!folder) return failure(folder);
    return c.shell->launcher().open_path(*folder);
}

// An imported item reaches the records folder here: the queue copies only recordings by itself.
Result<> reveal(const Context & c, std::int64_t id) {
    auto files = c.app->folder->files(id);
    if (!files) return failure(files);
    auto unsaved = c.app->store->unsaved();
    if (!unsaved) return failure(unsaved);
    if (std::ranges::find(*unsaved, id) != unsaved->end() || (!files->audio && !files->text)) {
        files = c.app->folder->write(id, c.app->queue->paths().audio_file(id));
        if (!files) return failure(files);
    }
    std::vector<fs::path> present;
    for (const auto & path : {files->audio, files->text}) {
        if (path) present.push_back(*path);
    }
    return c.shell->launcher().reveal(present);
}

const Command commands[] = {
    {"folder", Runs::task, "FolderSettings", with(settings)},
    {"choose_folder", Runs::pool, "boolean", with(choose)},
    {"set_folder_format", Runs::task, "void", with(set_format, args::format)},
    {"open_folder", Runs::pool, "void", with(open)},
    {"reveal_files", Runs::pool, "void", with(reveal, args::id)},
};

}  // namespace

std::span<const Command> folder_commands() { return commands; }

}  // namespace orvel::commands
