// Editing and export commands: the title, phrases and speaker names of an item, with its
// records-folder copies following the store, and saving its text or audio where the user says.
#include "app/ipc/arguments.h"
#include "app/records_folder/folder.h"
#include "common/utf8.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace orvel::commands {

namespace fs = std::filesystem;

namespace {

// The store's change stands even when the copies cannot follow it; the user is told so.
Result<> follow(const Context & c, std::int64_t id, Result<> changed) {
    if (!changed) return changed;
    if (auto updated = c.app->folder->update(id); !updated) {
        return failure(updated, "правка сохранена в программе, но не в файле");
    }
    return {};
}

Result<> rename(const Context & c, std::int64_t id, const std::string & title) {
    return follow(c, id, c.app->store->rename(id, title));
}

Result<> edit_phrases(const Context & c, std::int64_t id, const std::vector<PhraseEdit> & edits) {
    return follow(c, id, c.app->store->edit_phrases(id, edits));
}

Result<> edit_speakers(const Context & c, std::int64_t id, const std::vector<SpeakerEdit> & edits) {
    return follow(c, id, c.app->store->edit_speakers(id, edits));
}

// Where the user saves `title` with `extension`: the save dialog with that one filter.
Result<std::optional<fs::path>> save_as(const Context & c, std::string_view title, const std::string & extension) {
    std::string filter = extension;
    std::ranges::transform(filter, filter.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    const DialogRequest request{"", c.app->folder->export_folder(), folder::file_name(title) + "." + extension,
                                {{filter, {extension}}}};
    return c.shell->dialogs().save_file(request);
}

Result<bool> export_text(const Context & c, std::int64_t id, Format format) {
    auto document = orvel::document(*c.app->store, id, format);
    if (!document) return failure(document);
    auto target = save_as(c, document->title, std::string(format.name()));
    if (!target) return failure(target);
    if (!*target) return false;
    if (auto saved = c.app->folder->export_text(**target, document->text); !saved) return failure(saved);
    return true;
}

// The stored audio as it is, never encoded again.
Result<bool> export_audio(const Context & c, std::int64_t id) {
    auto summary = c.app->store->summary(id);
    if (!summary) return failure(summary);
    if (!*summary) return fail("запись удалена");
    const fs::path audio = c.app->queue->paths().audio_file(id);
    const std::string extension = utf8::repaired(audio.extension().native().substr(1));
    auto target = save_as(c, (*summary)->title, extension);
    if (!target) return failure(target);
    if (!*target) return false;
    if (auto saved = c.app->folder->export_audio(**target, audio); !saved) return failure(saved);
    return true;
}

const Command commands[] = {
    {"rename", Runs::pool, "void", with(rename, args::id, args::title)},
    {"edit_phrases", Runs::pool, "void", with(edit_phrases, args::id, args::phrase_edits)},
    {"edit_speakers", Runs::pool, "void", with(edit_speakers, args::id, args::speaker_edits)},
    {"export", Runs::pool, "boolean", with(export_text, args::id, args::format)},
    {"export_audio", Runs::pool, "boolean", with(export_audio, args::id)},
};

}  // namespace

std::span<const Command> editing_commands() { return commands; }

}  // namespace orvel::commands
