#include "app/records_folder/folder.h"

#include "app/library/paths.h"
#include "common/utf8.h"
#include "core/file_error.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folder_key = "folder";
constexpr std::string_view format_key = "folder_format";
constexpr std::string_view export_key = "export_folder";

std::optional<std::string> environment(const char * name) {
    const char * value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return value;
}

// The line of `name` (XDG_MUSIC_DIR…) in user-dirs.dirs: "$HOME/…" or an absolute path in
// double quotes.
std::optional<fs::path> configured(const fs::path & home, std::string_view name) {
    const fs::path config = environment("XDG_CONFIG_HOME").transform([](std::string v) { return fs::path(v); })
                                .value_or(home / ".config");
    std::ifstream in(config / "user-dirs.dirs");
    const std::string key = std::string(name) + "=\"";
    for (std::string line; std::getline(in, line);) {
        std::string_view value = text::trim(line);
        if (!value.starts_with(key)) continue;
        value.remove_prefix(key.size());
        std::string path;
        for (std::size_t i = 0; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            path += value[i];
        }
        if (path.starts_with("$HOME") && (path.size() == 5 || path[5] == '/')) return home / path.substr(std::min<std::size_t>(path.size(), 6));
        if (path.starts_with('/')) return fs::path(path);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> home() {
    return environment("HOME").transform([](std::string v) { return fs::path(v); });
}

// One of the user's folders as the desktop names it: the variable `name` when it holds an
// absolute path, else its line in user-dirs.dirs; `fallback` in the home folder when neither does.
std::optional<fs::path> user_folder(const char * name, std::string_view fallback) {
    if (auto value = environment(name); value && value->starts_with('/')) return fs::path(*value);
    const auto at = home();
    if (!at) return std::nullopt;
    return configured(*at, name).value_or(*at / fallback);
}

// The extension without its dot, when there is one in UTF-8.
std::optional<std::string> extension(const fs::path & path) {
    std::string ext = path.extension().string();
    if (ext.size() <= 1 || !utf8::valid(ext)) return std::nullopt;
    return ext.substr(1);
}

Error unavailable(std::error_code cause, const fs::path & folder) {
    return file_error(cause.value()).context("папка записей " + folder.string() + " недоступна");
}

bool regular_file(const fs::path & path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool directory(const fs::path & path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool same_links(const Files & a, const Files & b) {
    auto same = [](const std::optional<fs::path> & x, const std::optional<fs::path> & y) {
        return x.has_value() == y.has_value() && (!x || folder::same_path(*x, *y));
    };
    return same(a.audio, b.audio) && same(a.text, b.text) && a.text_hash == b.text_hash;
}

Files with_audio(Files links, const fs::path & audio) {
    links.audio = audio;
    return links;
}

Result<bool> changed(Result<> done) {
    if (!done) return failure(done);
    return true;
}

bool has_hash(const fs::path & path, std::string_view expected) {
    auto found = folder::file_hash(path);
    return found && *found == expected;
}

bool same_inode(const fs::path & a, const fs::path & b) {
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Where a copy is after a move or a creation from `old` to `next` that a kill may have cut
// short. A claim names the file anew before it removes the old name, so a file under both
// names is one whose move was nearly done. A new document is taken only when it holds the
// text that was meant (`hash`): else the name belongs to someone else.
std::optional<fs::path> settled(const std::optional<fs::path> & old, const std::optional<fs::path> & next,
                                const std::optional<std::string> & hash) {
    if (!next || (old && folder::same_path(*old, *next)) || !regular_file(*next)) return old;
    if (!old || !regular_file(*old)) {
        if (!old && hash && !has_hash(*next, *hash)) return old;
        return next;
    }
    if (!same_inode(*old, *next)) return old;
    (void)::unlink(old->c_str());
    return next;
}

// Removes the temporary files whose names start with `prefix` directly in `dir`.
// `keep` names the parts of writes that may be under way in this process.
Result<> remove_parts(const fs::path & dir, std::string_view prefix, const std::string & keep = {}) {
    std::error_code error;
    auto listed = [&] { return fail(unavailable(error, dir)); };
    fs::directory_iterator entries(dir, error);
    if (error) return listed();
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!utf8::valid(name) || !name.starts_with(prefix) || !name.ends_with(folder::temporary_end)) continue;
        if (!keep.empty() && name.starts_with(keep)) continue;
        if (::unlink(entries->path().c_str()) != 0) {
            return fail(file_error(errno).context("не удалось удалить " + entries->path().string()));
        }
    }
    if (error) return listed();
    return {};
}

}  // namespace

void write(json::Writer & out, const Settings & settings) {
    out.begin_object().key("path");
    write_path(out, settings.path);
    out.key("format").string(settings.format.name()).end_object();
}

Folder::Folder(fs::path default_path, std::shared_ptr<Store> store)
    : default_path_(std::move(default_path)), store_(std::move(store)) {}

Result<Settings> Folder::settings() const {
    auto format = store_->setting(format_key);
    if (!format) return failure(format);
    auto path = store_->setting(folder_key);
    if (!path) return failure(path);
    return Settings{
        path->transform([](std::string p) { return fs::path(p); }).value_or(default_path_),
        format->and_then([](const std::string & f) { return Format::from_extension(f); }).value_or(Format::txt),
    };
}

std::optional<fs::path> Folder::export_folder() const {
    // Where the last export went only helps the user along; the dialog opens without it.
    if (auto last = store_->setting(export_key); last && *last && directory(**last)) return fs::path(**last);
    if (auto documents = user_folder("XDG_DOCUMENTS_DIR", "Documents"); documents && directory(*documents)) {
        return documents;
    }
    return home();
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
    if (error) {
        return fail(unavailable(error, settings->path));
    }
    return settings->path;
}

Result<Files> Folder::files(std::int64_t id) const {
    auto links = store_->files(id);
    if (!links) return failure(links);
    if (links->audio && !regular_file(*links->audio)) links->audio.reset();
    if (links->text && !regular_file(*links->text)) links->text.reset();
    return links;
}

Result<Files> Folder::write(std::int64_t id, const std::optional<fs::path> & source) {
    const std::lock_guard lock(writing_);
    if (auto settled = settle(); !settled) return failure(settled);
    auto links = files(id);
    if (!links) return failure(links);
    auto summary = store_->summary(id);
    if (!summary) return failure(summary);
    if (!*summary) return links;
    if (!source && !links->audio && !links->text) return links;
    // Marked until both copies are written, so that the queue's first pass finishes a write
    // that a kill cut short between them, as it does a recording's.
    if (source && (*summary)->status == Status::done) {
        if (auto marked = store_->set_unsaved(id); !marked) return failure(marked);
    }

    auto settings = this->settings();
    if (!settings) return failure(settings);
    const Format format = links->text.and_then(extension)
                              .and_then([](const std::string & e) { return Format::from_extension(e); })
                              .value_or(settings->format);

    const auto holder = links->audio ? links->audio : links->text;
    fs::path dir;
    if (holder && holder->has_parent_path()) {
        dir = holder->parent_path();
    } else {
        auto created = create();
        if (!created) return failure(created);
        dir = std::move(*created);
    }

    const std::string audio_extension =
        (source ? extension(*source) : links->audio.and_then(extension)).value_or("m4a");
    std::vector<fs::path> own;
    for (const auto & path : {links->audio, links->text}) {
        if (path) own.push_back(*path);
    }
    const std::string name = folder::choose_name(dir, folder::file_name((*summary)->title), audio_extension,
                                                 format.name(), own, holder);

    auto stored = store_->files(id);
    if (!stored) return failure(stored);
    const fs::path audio = folder::file_in(dir, name, audio_extension);
    Result<> linked;
    if (!links->audio && source && regular_file(*source)) {
        linked = apply(id, *links, with_audio(*links, audio), [&] { return changed(folder::create_copy(audio, *source)); });
    } else if (links->audio && !folder::same_path(*links->audio, audio)) {
        linked = apply(id, *links, with_audio(*links, audio), [&] { return changed(folder::rename(*links->audio, audio)); });
    } else {
        linked = remember(id, *stored, *links);
    }
    if (!linked) return failure(linked);

    if ((*summary)->status != Status::done) return links;

    const fs::path text = folder::file_in(dir, name, format.name());
    if (links->text && !folder::same_path(*links->text, text)) {
        Files next = *links;
        next.text = text;
        if (auto done = apply(id, *links, next, [&] { return changed(folder::rename(*links->text, text)); }); !done)
            return failure(done);
    }
    if (!source && !links->text) return links;

    auto rendered = document(*store_, id, format);
    if (!rendered) return failure(rendered);
    Files next = *links;
    next.text = text;
    next.text_hash = folder::hash(rendered->text);
    if (!links->text) {
        if (auto done = apply(id, *links, next, [&] { return changed(folder::create(text, rendered->text)); }); !done)
            return failure(done);
    } else if (links->text_hash && *links->text_hash != *next.text_hash) {
        // A document whose hash no longer matches was changed by the user and stays theirs.
        auto expected = *links->text_hash;
        if (auto done = apply(id, *links, next, [&] { return folder::replace(text, rendered->text, expected); }); !done)
            return failure(done);
    }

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

Result<> Folder::apply(std::int64_t id, Files & links, Files next, const std::function<Result<bool>()> & change) {
    if (auto done = store_->intend_files(id, next); !done) return done;
    auto changed = change();
    if (!changed || !*changed) {
        // The folder is as it was: nothing to finish at the next start.
        auto withdrawn = store_->intend_files(id, std::nullopt);
        if (!changed) return failure(changed);
        return withdrawn;
    }
    links = std::move(next);
    return keep(id, links);
}

Result<> Folder::remember(std::int64_t id, const Files & old, const Files & now) {
    if (same_links(old, now)) return {};
    return keep(id, now);
}

Result<> Folder::keep(std::int64_t id, const Files & links) {
    std::vector<fs::path> paths;
    for (const auto & path : {links.audio, links.text}) {
        if (path) paths.push_back(*path);
    }
    if (auto done = release(id, paths); !done) return done;
    return store_->set_files(id, links);
}

Result<> Folder::release(std::optional<std::int64_t> skip, const std::vector<fs::path> & paths) {
    std::vector<fs::path> resolved;
    for (const auto & path : paths) resolved.push_back(folder::real(path));
    auto is_given = [&](const std::optional<fs::path> & path) {
        return path && std::ranges::any_of(resolved, [&](const fs::path & r) { return folder::same_path(folder::real(*path), r); });
    };
    auto rows = store_->linked_files();
    if (!rows) return failure(rows);
    for (auto & [id, links] : *rows) {
        if (id == skip) continue;
        bool changed = false;
        if (is_given(links.audio)) {
            links.audio.reset();
            changed = true;
        }
        if (is_given(links.text)) {
            links.text.reset();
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
    return exported(target, [&] { return folder::overwrite_copy(target, source); });
}

Result<> Folder::export_text(const fs::path & target, std::string_view text) {
    return exported(target, [&] { return folder::overwrite(target, text); });
}

Result<> Folder::exported(const fs::path & target, const std::function<Result<>()> & save) {
    const std::lock_guard lock(writing_);
    if (auto settled = settle(); !settled) return settled;
    // The temporary file goes beside the target, outside the records folder that start-up tidies.
    const fs::path dir = target.parent_path();
    if (auto done = store_->add_export(dir, ::getpid()); !done) return done;
    auto saved = save();
    // A record that stays only makes the next start look in that folder once more.
    (void)store_->remove_export(dir, ::getpid());
    if (!saved) return saved;
    // Where the next export's dialog opens; without it only that dialog opens elsewhere.
    (void)store_->set_setting(export_key, dir.native());
    return release(std::nullopt, {target});
}

Result<> Folder::recover() {
    const std::lock_guard lock(writing_);
    return settle();
}

Result<> Folder::settle() {
    auto intents = store_->intended_files();
    if (!intents) return failure(intents);
    for (const auto & [id, stored, next] : *intents) {
        Files links = stored;
        links.audio = settled(stored.audio, next.audio, std::nullopt);
        links.text = settled(stored.text, next.text, next.text_hash);
        if (links.text && next.text_hash && has_hash(*links.text, *next.text_hash)) links.text_hash = next.text_hash;
        if (auto done = keep(id, links); !done) return done;
    }
    return {};
}

Result<> Folder::tidy() {
    auto exports = store_->exports();
    if (!exports) return failure(exports);
    for (const auto & [dir, pid] : *exports) {
        if (pid == ::getpid()) continue;
        auto removed = remove_parts(dir, folder::temporary_prefix(pid));
        // A folder that is gone holds nothing to remove; one that cannot be read now is tried again.
        if (removed || !fs::exists(dir)) {
            if (auto done = store_->remove_export(dir, pid); !done) return done;
        }
    }
    auto settings = this->settings();
    if (!settings) return failure(settings);
    // Tidying runs beside the first saves of this start, whose parts must stay.
    const std::string ours = folder::temporary_prefix(::getpid());
    return remove_parts(settings->path, folder::temporary_start, ours);
}

Result<Document> document(Store & store, std::int64_t id, Format format) {
    auto summary = store.summary(id);
    if (!summary) return failure(summary);
    if (!*summary) return fail("запись удалена");
    auto phrases = store.phrases(id);
    if (!phrases) return failure(phrases);
    auto names = store.speakers(id);
    if (!names) return failure(names);
    std::vector<Segment> segments;
    segments.reserve(phrases->size());
    for (auto & phrase : *phrases) segments.push_back({phrase.start, phrase.end, phrase.speaker, std::move(phrase.text)});
    std::string title = std::move((*summary)->title);
    std::string text = exports::render(format, title, segments, *names);
    return Document{std::move(title), std::move(text)};
}

namespace folder {

Result<> check_unicode(const fs::path & path) {
    if (!utf8::valid(path.native())) return fail("путь к папке не в Unicode");
    return {};
}

fs::path default_path(const fs::path & data_dir) {
    if (const auto data = named_data_dir()) return *data / "Orvel";
    return user_folder("XDG_MUSIC_DIR", "Music").value_or(data_dir) / "Orvel";
}

}  // namespace folder
}  // namespace orvel
