// The records folder: an ordinary folder of the user's where each finished item keeps an audio
// copy and a text document named after its title, kept in step with the library. Every write
// into it goes through a temporary name and is published without replacing anything that is
// not the item's own.
#pragma once

#include "app/library/store.h"
#include "core/error.h"
#include "core/export.h"


#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

struct Settings {
    std::filesystem::path path;  // the records folder in use
    Format format;               // of documents written for the first time
};

// {"path": …, "format": …}; throws as write_path does when the path is not valid UTF-8.
void write(json::Writer & out, const Settings & settings);

// A rendered transcript.
struct Document {
    std::string title;
    std::string text;
};

class Folder {
public:
    Folder(std::filesystem::path default_path, std::shared_ptr<Store> store);

    // The chosen folder (else the default) and the format of new documents (txt unless a
    // known one is set).
    Result<Settings> settings() const;
    // The records folder of the settings, created with its parents when missing.
    Result<std::filesystem::path> create() const;
    // Where an export's save dialog opens: the folder of the last export while it is there and
    // can be read, else the user's Documents folder, else the home folder; never the working
    // folder.
    std::optional<std::filesystem::path> export_folder() const;

    // Brings the item's copies in step with the library: copies `source` as the audio when the
    // item has none, follows the title, re-renders a finished item's document unless the user
    // changed it. Without a source, an item without copies gets none. The links afterwards.
    Result<Files> write(std::int64_t id, const std::optional<std::filesystem::path> & source);
    // After an edit or a rename.
    Result<> update(std::int64_t id);
    // The stored links, each path that no longer names a regular file cleared.
    Result<Files> files(std::int64_t id) const;

    // Saves to a target the user chose, replacing what is there; a copy an export overwrote
    // is no longer linked to its item.
    Result<> export_audio(const std::filesystem::path & target, const std::filesystem::path & source);
    Result<> export_text(const std::filesystem::path & target, std::string_view text);

    // Finishes or undoes the link changes a kill interrupted. Set-up runs it before commands
    // are taken, so that none finds links the folder no longer has; every write settles what
    // is left first, so that none replaces a change it has not settled.
    Result<> recover();
    // Removes the temporary files a crash left in the records folder and in the folders of
    // exports; the queue thread runs it as it starts, beside the first commands.
    Result<> tidy();

private:
    // Runs `change` with `next` stored first as the item's intended links, so that a kill
    // before they are stored is settled by `recover`. `change` says whether the folder now
    // holds what `next` describes; `links` become `next` then.
    Result<> apply(std::int64_t id, Files & links, Files next, const std::function<Result<bool>()> & change);
    // `recover` with the mutex held.
    Result<> settle();
    Result<> remember(std::int64_t id, const Files & old, const Files & now);
    // Stores the item's links, dropping every other item's link to the same files.
    Result<> keep(std::int64_t id, const Files & links);
    Result<> exported(const std::filesystem::path & target, const std::function<Result<>()> & save);
    // Drops every link to one of `paths`, except those of `skip`.
    Result<> release(std::optional<std::int64_t> skip, const std::vector<std::filesystem::path> & paths);

    std::filesystem::path default_path_;
    std::shared_ptr<Store> store_;
    std::mutex writing_;
};

// Title and text of the item in `format`; "запись удалена" when it no longer exists.
Result<Document> document(Store & store, std::int64_t id, Format format);

namespace folder {

// `Orvel` in MURMO_DATA_DIR when that is set, else in the user's Music folder, else in
// `data_dir`.
std::filesystem::path default_path(const std::filesystem::path & data_dir);

// A records folder must have a UTF-8 path: the store and the front end keep paths as text,
// and a repaired one would name nothing. "путь к папке не в Unicode" otherwise.
Result<> check_unicode(const std::filesystem::path & path);

// The most characters of a name made from a title.
inline constexpr std::size_t name_chars = 100;
// Its most bytes: a file name holds 255, and room is left for a number (" 4294967295") and the
// longest extension the folder writes (".json"), so that 100 characters of a three- or
// four-byte script still make a name that can be saved.
inline constexpr std::size_t name_bytes =
    255 - std::string_view(" 4294967295").size() - std::string_view(".json").size();

// A file name without extension made from a title: never empty, at most name_chars characters
// and name_bytes bytes (cut between characters), no separators or characters that trouble
// other systems.
std::string file_name(std::string_view title);

// SHA-256 as 64 lower-case hex digits.
std::string hash(std::string_view bytes);
// The hash of a file's contents, as long as the file was when opened. Like the copies below,
// it reads only a plain file (a link to one is followed): a pipe, a device, a socket or a folder
// is refused at once, by what it is ("вместо файла …").
Result<std::string> file_hash(const std::filesystem::path & path);

// The canonical path, or the path as given when it cannot be resolved.
std::filesystem::path real(const std::filesystem::path & path);
// Equal component by component: doubled separators and `.` make no difference.
bool same_path(const std::filesystem::path & a, const std::filesystem::path & b);
bool same_file(const std::filesystem::path & a, const std::filesystem::path & b);

// dir/name.extension
std::filesystem::path file_in(const std::filesystem::path & dir, std::string_view name, std::string_view extension);

// Temporary names: `.orvel-<pid>-<counter>.part` beside the target, unique within the process;
// what a crash leaves under such names is removed at the next start.
inline constexpr std::string_view temporary_start = ".orvel-";
inline constexpr std::string_view temporary_end = ".part";
// `.orvel-<pid>-`, with which every temporary name of the process `pid` begins.
std::string temporary_prefix(std::int64_t pid);
std::filesystem::path temporary_name(const std::filesystem::path & target);

// New files at `target`, never replacing one: "не удалось сохранить {}" when anything is
// there or the write fails, and then nothing is left behind.
Result<> create(const std::filesystem::path & target, std::string_view bytes);
Result<> create_copy(const std::filesystem::path & target, const std::filesystem::path & source);

// Gives the file at `temporary` the name `target` unless something already has it.
Result<> claim(const std::filesystem::path & temporary, const std::filesystem::path & target);

// Moves a copy to a new name without replacing a file there; the old name goes last.
Result<> rename(const std::filesystem::path & from, const std::filesystem::path & to);

// Replaces the target with `bytes` only while it still hashes to `expected`; whether it did. A
// save by someone else at any moment survives. `before_swap` runs between the check and the
// swap (tests save there).
Result<bool> replace(const std::filesystem::path & target, std::string_view bytes, std::string_view expected,
                     const std::function<void()> & before_swap = {});

// Saves over the target, replacing whatever is there.
Result<> overwrite(const std::filesystem::path & target, std::string_view bytes);
Result<> overwrite_copy(const std::filesystem::path & target, const std::filesystem::path & source);

// The name (without extension) an item gets in `dir`: its kept copy's stem when that is `base`
// or `base N`, else the first of `base`, `base 2`, `base 3`… free under both extensions. A
// name is free where nothing exists or where one of `own` is.
std::string choose_name(const std::filesystem::path & dir, std::string_view base,
                        std::string_view audio_extension, std::string_view text_extension,
                        const std::vector<std::filesystem::path> & own,
                        const std::optional<std::filesystem::path> & kept);

}  // namespace folder
}  // namespace orvel
