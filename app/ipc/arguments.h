// What the *_commands.cpp files share: the readers of the commands' arguments, each by its key
// (with the commands' own argument types), the reply JSON of records, and the table each file
// defines, which table() joins.
#pragma once

#include "app/ipc/commands.h"
#include "app/host/app.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

namespace orvel::commands {

std::span<const Command> recording_commands();  // recording_commands.cpp
std::span<const Command> library_commands();    // library_commands.cpp
std::span<const Command> editing_commands();    // editing_commands.cpp
std::span<const Command> folder_commands();     // folder_commands.cpp
std::span<const Command> download_commands();   // download_commands.cpp
std::span<const Command> update_commands();     // update_commands.cpp

// A share of the work, 0 to 1, as the number of the event `event` to the page.
std::function<void(double)> progress(std::shared_ptr<Shell> shell, std::string_view event);

// Which records-folder copy `open_file` opens: "audio" or "text".
enum class FileKind : std::uint8_t { audio, text };
Result<FileKind> read_file_kind(const json::Value & value);

// `read` for a key that may be missing or null: nothing then.
template <class Read>
auto or_none(Read read) {
    using T = typename std::invoke_result_t<Read, const json::Value &>::value_type;
    return [read](const json::Value & value) -> Result<std::optional<T>> {
        if (value.kind == json::Value::Kind::null) return std::nullopt;
        auto out = read(value);
        if (!out) return failure(out);
        return std::optional<T>(std::move(*out));
    };
}

// `read` for a key that holds a list, each item through `read`.
template <class Read>
auto list_of(Read read) {
    return [read](const json::Value & value) { return json::read_array(value, read); };
}

// An Arg with its reader's type deduced (clang 16 deduces no aggregate's arguments).
template <class Read>
Arg<Read> arg(Argument about, Read read) {
    return {std::move(about), std::move(read)};
}

// The arguments of the commands, by key; `edits` is a list of phrase or of speaker edits.
namespace args {
inline const auto id = arg({.key = "id", .type = "number", .expected = "i64"}, json::read_i64);
inline const auto title = arg({.key = "title", .type = "string", .expected = "a string"}, json::read_string);
inline const auto query = arg({.key = "query", .type = "string", .expected = "a string"}, json::read_string);
inline const auto model =
    arg({.key = "model", .type = "ModelId", .expected = "enum Asr", .names = {"multi", "v4"}}, read_asr);
inline const auto format = arg({.key = "format",
                                .type = "ExportFormat",
                                .expected = "enum Format",
                                .names = {Format::names().begin(), Format::names().end()}},
                               read_format);
inline const auto kind =
    arg({.key = "kind", .type = "FileKind", .expected = "enum FileKind", .names = {"audio", "text"}}, read_file_kind);
inline const auto paths =
    arg({.key = "paths", .type = "string[]", .expected = "a sequence", .item = "a string"}, list_of(json::read_string));
inline const auto phrase_edits =
    arg({.key = "edits", .type = "PhraseEdit[]", .expected = "a sequence", .item = "struct PhraseEdit"},
        list_of(read_phrase_edit));
inline const auto speaker_edits =
    arg({.key = "edits", .type = "SpeakerEdit[]", .expected = "a sequence", .item = "struct SpeakerEdit"},
        list_of(read_speaker_edit));
// A microphone's id, or none for the system's default.
inline const auto microphone =
    arg({.key = "microphone", .type = "string | null", .expected = "a string", .optional = true},
        or_none(json::read_string));
inline const auto call = arg({.key = "call", .type = "boolean", .expected = "a boolean"}, json::read_bool);
inline const auto paused = arg({.key = "paused", .type = "boolean", .expected = "a boolean"}, json::read_bool);
inline const auto number = arg({.key = "number", .type = "number", .expected = "u64"}, json::read_u64);
}  // namespace args

// The JSON of a record through its write. A path that is not valid UTF-8 cannot be written and
// fails the reply with its own text; any other ill-formed text is written with U+FFFD.
template <class T>
Result<Json> written(const T & value) {
    try {
        return Json{json_text(value)};
    } catch (const std::invalid_argument & unwritable) {
        return fail(unwritable.what());
    }
}

}  // namespace orvel::commands
