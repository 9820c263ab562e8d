/*
 * Keeps each recording's audio and text files in step with its title and contents, and the store's
 * links in step with the files on disk. write() does the main work: it picks a folder and a name,
 * copies or renames the audio, then renames, creates or replaces the text. Links go through
 * remember(), which calls release() first, so that one path does not stay linked to two
 * recordings. The mutex writing_ is taken by write() and the two exports; remember() and release()
 * don't lock and count on the caller holding it.
 */
#include "app/folder.h"

#include "common/utf8.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folder_key = "folder";
constexpr std::string_view format_key = "folder_format";

std::optional<std::string> environment(const char * name) {
    const char * value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return value;
}

// The XDG_MUSIC_DIR line of user-dirs.dirs: "$HOME/…" or an absolute path in double quotes.
std::optional<fs::path> configured_music(const fs::path & home) {
    const fs::path config = environment("XDG_CONFIG_HOME").transform([](std::string v) { return fs::path(v); })
                                .value_or(home / ".config");
    std::ifstream in(config / "user-dirs.dirs");
    constexpr std::string_view key = "XDG_MUSIC_DIR=\"";
    for (std::string line; std::getline(in, line);) {
        std::string_view value = text::trim(line);
        // The first line with this key decides: a value that is neither under $HOME nor absolute
        // gives nothing, and later lines are not read.
        if (!value.starts_with(key)) continue;
        value.remove_prefix(key.size());
        std::string path;
        for (std::size_t i = 0; i < value.size() && value[i] != '"'; ++i) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            path += value[i];
        }
        // "$HOME/Music" drops six characters and gives home / "Music"; left in, the slash would
        // make the right side absolute and replace home. A bare "$HOME" has only five, and the
        // min() keeps substr from throwing. "$HOMEX/a" does not match.
        if (path.starts_with("$HOME") && (path.size() == 5 || path[5] == '/')) return home / path.substr(std::min<std::size_t>(path.size(), 6));
        if (path.starts_with('/')) return fs::path(path);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> music_folder() {
    // A relative value is passed over, and the search goes on with the configuration file.
    if (auto value = environment("XDG_MUSIC_DIR"); value && value->starts_with('/')) return fs::path(*value);
    const auto home = environment("HOME");
    if (!home) return std::nullopt;
    return configured_music(*home).value_or(fs::path(*home) / "Music");
}

// The extension without its dot, when there is one in UTF-8.
std::optional<std::string> extension(const fs::path & path) {
    std::string ext = path.extension().string();
    // Rejects both no extension and a lone dot; "a.m4a" gives "m4a".
    if (ext.size() <= 1 || !utf8::valid(ext)) return std::nullopt;
    return ext.substr(1);
}

Error unavailable(std::error_code cause, const fs::path & folder) {
    return folder::os_error(cause.value()).context("папка записей " + folder.string() + " недоступна");
}

bool regular_file(const fs::path & path) {
    // With the error code overload a failed check gives false instead of throwing, so an
    // unreadable path counts as no file.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool same_links(const Files & a, const Files & b) {
    auto same = [](const std::optional<fs::path> & x, const std::optional<fs::path> & y) {
        return x.has_value() == y.has_value() && (!x || folder::same_path(*x, *y));
    };
    // The hash is compared too, so a rewritten document at an unchanged path still gets its new
    // digest stored.
    return same(a.audio, b.audio) && same(a.text, b.text) && a.text_hash == b.text_hash;
}

}  // namespace

void to_json(nlohmann::ordered_json & out, const Settings & settings) {
    // Throws instead of returning a Result, so callers that turn settings into JSON must be ready
    // for the exception.
    if (!utf8::valid(settings.path.native())) throw std::invalid_argument("path contains invalid UTF-8 characters");
    out = nlohmann::ordered_json{{"path", settings.path.native()}, {"format", settings.format.name()}};
}

Folder::Folder(fs::path default_path, std::shared_ptr<Store> store)
    : default_path_(std::move(default_path)), store_(std::move(store)) {}

Result<Settings> Folder::settings() const {
    auto format = store_->setting(format_key);
    if (!format) return failure(format);
    auto path = store_->setting(folder_key);
    if (!path) return failure(path);
    // A folder that was never set falls back to the default path, and a format that is not set or
    // not recognised falls back to txt. Only a failing store is an error.
    return Settings{
        path->transform([](std::string p) { return fs::path(p); }).value_or(default_path_),
        format->and_then([](const std::string & f) { return Format::from_extension(f); }).value_or(Format::txt),
    };
}

Result<fs::path> Folder::create() const {
    auto settings = this->settings();
    if (!settings) return failure(settings);
    if (auto unicode = folder::check_unicode(settings->path); !unicode) {
        return failure(unicode, "папка записей " + settings->path.string() + " недоступна");
    }
    std::error_code error;
    fs::create_directories(settings->path, error);
    // create_directories does not report a file in the way as an error of its own.
    if (!error && !fs::is_directory(settings->path, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
    // If the directory check itself failed, its own code is reported; not_a_directory is used only
    // when the check worked and found something else.
    if (error) {
        return fail(unavailable(error, settings->path));
    }
    return settings->path;
}

Result<Files> Folder::files(std::int64_t id) const {
    auto links = store_->files(id);
    if (!links) return failure(links);
    // Only the returned copy loses the link. The store keeps it until write() notices the
    // difference and saves it.
    if (links->audio && !regular_file(*links->audio)) links->audio.reset();
    if (links->text && !regular_file(*links->text)) links->text.reset();
    return links;
}

Result<Files> Folder::write(std::int64_t id, const std::optional<fs::path> & source) {
    const std::lock_guard lock(writing_);
    auto links = files(id);
    if (!links) return failure(links);
    auto summary = store_->summary(id);
    if (!summary) return failure(summary);
    // The recording is gone from the store, which is not an error here.
    if (!*summary) return links;
    // An update without a source only maintains files that exist; it never creates the first one.
    if (!source && !links->audio && !links->text) return links;

    auto settings = this->settings();
    if (!settings) return failure(settings);
    // An existing document keeps its format even after the setting has changed.
    const Format format = links->text.and_then(extension)
                              .and_then([](const std::string & e) { return Format::from_extension(e); })
                              .value_or(settings->format);

    // The recording stays in the folder where its files are, the audio's before the text's, even
    // if the setting now names another. The configured folder is created only when there is no
    // file to follow.
    const auto holder = links->audio ? links->audio : links->text;
    fs::path dir;
    if (holder && holder->has_parent_path()) {
        dir = holder->parent_path();
    } else {
        auto created = create();
        if (!created) return failure(created);
        dir = std::move(*created);
    }

    // The source's extension comes first, then that of the linked audio, then m4a.
    const std::string audio_extension =
        (source ? extension(*source) : links->audio.and_then(extension)).value_or("m4a");
    std::vector<fs::path> own;
    for (const auto & path : {links->audio, links->text}) {
        if (path) own.push_back(*path);
    }
    const std::string name = folder::choose_name(dir, folder::file_name((*summary)->title), audio_extension,
                                                 format.name(), own, holder);

    // The links as stored, without the check against the disk. A file that has vanished is still
    // listed here, so remember() sees a difference and clears the link.
    auto stored = store_->files(id);
    if (!stored) return failure(stored);
    const fs::path audio = folder::file_in(dir, name, audio_extension);
    // A source that is not a regular file is skipped without an error, and the text is still
    // written.
    if (!links->audio && source && regular_file(*source)) {
        if (auto done = folder::create_copy(audio, *source); !done) return failure(done);
        links->audio = audio;
    } else if (links->audio && !folder::same_path(*links->audio, audio)) {
        if (auto done = folder::rename(*links->audio, audio); !done) return failure(done);
        links->audio = audio;
    }
    // Saved before the text is touched: if a later step fails, the store already knows where the
    // audio went.
    if (auto done = remember(id, *stored, *links); !done) return failure(done);

    // Until the recording is done there is no document to write, and it is not marked as saved.
    if ((*summary)->status != Status::done) return links;

    const fs::path text = folder::file_in(dir, name, format.name());
    if (links->text && !folder::same_path(*links->text, text)) {
        const Files before = *links;
        if (auto done = folder::rename(*links->text, text); !done) return failure(done);
        links->text = text;
        // The move is recorded at once, because rendering and replacing can still fail and the old
        // path no longer exists.
        if (auto done = remember(id, before, *links); !done) return failure(done);
    }
    // An update refreshes a document but does not bring back one that is missing.
    if (!source && !links->text) return links;

    auto rendered = document(*store_, id, format);
    if (!rendered) return failure(rendered);
    const std::string digest = folder::hash(rendered->text);
    const Files before = *links;
    if (!links->text) {
        if (auto done = folder::create(text, rendered->text); !done) return failure(done);
        links->text = text;
        links->text_hash = digest;
    } else if (links->text_hash && *links->text_hash != digest) {
        // A document whose hash no longer matches was changed by the user and stays theirs.
        auto replaced = folder::replace(text, rendered->text, *links->text_hash);
        if (!replaced) return failure(replaced);
        // When replace() answers false the old hash stays, so a later write compares against the
        // same value again. A document without a stored hash, or with the digest just rendered, is
        // not written at all.
        if (*replaced) links->text_hash = digest;
    }
    if (auto done = remember(id, before, *links); !done) return failure(done);

    // Marked last, once the files and their links are in place, so a failure on the way leaves the
    // mark unset.
    if (source) {
        if (auto done = store_->set_saved(id); !done) return failure(done);
    }
    return links;
}

Result<> Folder::update(std::int64_t id) {
    auto written = write(id, std::nullopt);
    if (!written) return failure(written);
    return {};
}

Result<> Folder::remember(std::int64_t id, const Files & old, const Files & now) {
    if (same_links(old, now)) return {};
    std::vector<fs::path> paths;
    for (const auto & path : {now.audio, now.text}) {
        if (path) paths.push_back(*path);
    }
    // Other recordings give up these paths before this one takes them. If that fails, this
    // recording's links are not saved.
    if (auto done = release(id, paths); !done) return done;
    return store_->set_files(id, now);
}

Result<> Folder::release(std::optional<std::int64_t> skip, const std::vector<fs::path> & paths) {
    std::vector<fs::path> resolved;
    // Both sides are resolved with folder::real before they are compared, so the match does not
    // rest on how a path was spelled.
    for (const auto & path : paths) resolved.push_back(folder::real(path));
    auto is_given = [&](const std::optional<fs::path> & path) {
        return path && std::ranges::any_of(resolved, [&](const fs::path & r) { return folder::same_path(folder::real(*path), r); });
    };
    auto rows = store_->linked_files();
    if (!rows) return failure(rows);
    for (auto & [id, links] : *rows) {
        // An empty `skip` equals no id, so the exports go through all the rows.
        if (id == skip) continue;
        bool changed = false;
        if (is_given(links.audio)) {
            links.audio.reset();
            changed = true;
        }
        if (is_given(links.text)) {
            links.text.reset();
            // The hash describes the released document, so it goes with the link.
            links.text_hash.reset();
            changed = true;
        }
        if (changed) {
            if (auto done = store_->set_files(id, links); !done) return done;
        }
    }
    return {};
}

Result<> Folder::export_audio(const fs::path & target, const fs::path & source) {
    const std::lock_guard lock(writing_);
    if (auto done = folder::overwrite_copy(target, source); !done) return done;
    // The target now holds exported contents, so each recording linked to it lets go, even the one
    // being exported; a later write() then won't rename or replace the file. The links are
    // released only after the copy succeeded, so a failed export leaves them alone.
    return release(std::nullopt, {target});
}

Result<> Folder::export_text(const fs::path & target, std::string_view text) {
    const std::lock_guard lock(writing_);
    if (auto done = folder::overwrite(target, text); !done) return done;
    // Same order as in export_audio: first the file, then the links.
    return release(std::nullopt, {target});
}

Result<> Folder::tidy() const {
    auto settings = this->settings();
    if (!settings) return failure(settings);
    std::error_code error;
    // Captures `error` by reference, so it reports the value at the time of the call, both for
    // opening the folder and for a failure while listing.
    auto listed = [&] { return fail(unavailable(error, settings->path)); };
    fs::directory_iterator entries(settings->path, error);
    if (error) return listed();
    // A failed increment turns the iterator into the end iterator and the loop just stops, so the
    // check after the loop is what tells a failure from a finished listing.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // Both the prefix and the suffix must match: ".orvel-1.part" is deleted, "talk.part"
        // stays. Subfolders are not searched.
        if (!utf8::valid(name) || !name.starts_with(".orvel-") || !name.ends_with(".part")) continue;
        if (::unlink(entries->path().c_str()) != 0) {
            return fail(folder::os_error(errno).context("не удалось удалить " + entries->path().string()));
        }
    }
    if (error) return listed();
    return {};
}

Result<Document> document(Store & store, std::int64_t id, Format format) {
    auto summary = store.summary(id);
    if (!summary) return failure(summary);
    // Unlike in write(), a deleted recording is an error here, since there is no text to give
    // back.
    if (!*summary) return fail("запись удалена");
    auto phrases = store.phrases(id);
    if (!phrases) return failure(phrases);
    auto names = store.speakers(id);
    if (!names) return failure(names);
    std::vector<Segment> segments;
    segments.reserve(phrases->size());
    for (auto & phrase : *phrases) segments.push_back({phrase.start, phrase.end, phrase.speaker, std::move(phrase.text)});
    std::string title = std::move((*summary)->title);
    // Rendered before the title is moved into the result; the other way round the document would
    // get an emptied title.
    std::string text = exports::render(format, title, segments, *names);
    return Document{std::move(title), std::move(text)};
}

namespace folder {

Result<> check_unicode(const fs::path & path) {
    // Stops a path that to_json could not put into JSON before a folder is created for it.
    if (!utf8::valid(path.native())) return fail("путь к папке не в Unicode");
    return {};
}

fs::path default_path(const fs::path & data_dir) {
    if (const char * data = std::getenv("MURMO_DATA_DIR")) return fs::path(data) / "Orvel";
    // With HOME=/home/u and no music folder configured this gives /home/u/Music/Orvel; without
    // HOME or an absolute XDG_MUSIC_DIR it is Orvel inside data_dir.
    return music_folder().value_or(data_dir) / "Orvel";
}

}  // namespace folder
}  // namespace orvel
