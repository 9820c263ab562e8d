// Editing and export commands: the title, phrases and speaker names of an item, with its
// records-folder copies following the store, and saving its text or audio where the user says.
#include "app/ipc/topics.h"
#include "app/records_folder/folder.h"
#include "common/utf8.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace orvel::commands {

namespace fs = std::filesystem;

namespace {

constexpr json::Field rename_keys[] = {{"id"}, {"title"}};
constexpr json::Field edit_keys[] = {{"id"}, {"edits"}};
constexpr json::Field export_keys[] = {{"id"}, {"format"}};
constexpr json::Field id_key[] = {{"id"}};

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
    const DialogRequest request{"", std::nullopt, folder::file_name(title) + "." + extension, {{filter, {extension}}}};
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
    {"rename", Runs::pool, rename_keys, with(rename, json::read_i64, json::read_string)},
    {"edit_phrases", Runs::pool, edit_keys, with(edit_phrases, json::read_i64, list_of(read_phrase_edit))},
    {"edit_speakers", Runs::pool, edit_keys, with(edit_speakers, json::read_i64, list_of(read_speaker_edit))},
    {"export", Runs::pool, export_keys, with(export_text, json::read_i64, read_format)},
    {"export_audio", Runs::pool, id_key, with(export_audio, json::read_i64)},
};

}  // namespace

std::span<const Command> editing_commands() { return commands; }

}  // namespace orvel::commands
