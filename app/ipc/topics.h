// The command tables by topic, which table() joins, and what their bodies share: the readers
// of the commands' own argument types and the reply JSON of records.
#pragma once

#include "app/ipc/commands.h"
#include "app/host/app.h"
#include "core/json.h"

#include <nlohmann/json.hpp>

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

// The JSON of a record through its to_json, keys in the order written. A path that is not
// valid UTF-8 cannot be written and fails the reply with its own text; any other ill-formed
// text is written with U+FFFD.
template <class T>
Result<Json> ordered(const T & value) {
    try {
        return Json{nlohmann::ordered_json(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
    } catch (const std::invalid_argument & unwritable) {
        return fail(unwritable.what());
    }
}

}  // namespace orvel::commands
