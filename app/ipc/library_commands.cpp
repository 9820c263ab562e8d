// Library commands: the item list and one item, search in an item and across the library,
// adding media files, waveforms, copying the text, and retrying, cancelling and removing jobs.
#include "app/ipc/arguments.h"
#include "app/library/search.h"
#include "common/utf8.h"
#include "core/peaks.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace orvel::commands {

namespace fs = std::filesystem;

namespace {

// Hits kept per item by the library-wide search.
constexpr std::size_t hits_per_item = 3;

// One item of the `list` reply. The summary comes from the store, while the progress is live and
// known to the queue alone, so `list` joins the two by id.
struct ListItem {
    Summary summary;
    // Stays 0 for every item but the one the queue is running.
    float progress = 0;
};

// The float's shortest text, so that 0.05 goes out as 0.05 and not as the double nearest the
// float; null when not finite.
void write(json::Writer & out, const ListItem & item) {
    out.begin_object();
    // The summary's fields go straight into the object opened above, so the page sees them side by
    // side with `progress`, not nested under a key.
    write_fields(out, item.summary);
    out.key("progress").number(item.progress).end_object();
}

// The whole reply of `get`, gathered from the store (summary, phrases, speakers), the records
// folder (files) and checks on the disk (audio, original).
struct Detail {
    Summary summary;
    std::vector<Phrase> phrases;
    Speakers speakers;
    // Set only for a finished item whose audio file is really there.
    std::optional<fs::path> audio;
    Files files;
    // Whether the source path kept in the summary still leads to a regular file.
    bool original = false;
};

void write(json::Writer & out, const Detail & detail) {
    out.begin_object();
    write_fields(out, detail.summary);
    out.key("phrases");
    write(out, detail.phrases);
    // Keys are the speaker numbers in decimal, ascending as the map keeps them.
    out.key("speakers").begin_object();
    for (const auto & [number, name] : detail.speakers) out.key(std::to_string(number)).string(name);
    out.end_object().key("audio");
    write_path(out, detail.audio);
    out.key("files");
    write(out, detail.files);
    out.key("original").boolean(detail.original).end_object();
}

// The overload with an error code does not throw: a missing path, a folder or a path that cannot
// be examined all read as false.
bool regular_file(const fs::path & path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

Result<Json> get(const Context & c, std::int64_t id) {
    auto summary = c.app->store->summary(id);
    if (!summary) return failure(summary);
    // An unknown id is an answer, not an error, hence the `| null` in the table's reply type;
    // failures are kept for reads that went wrong.
    if (!*summary) return Json{"null"};
    const fs::path audio = c.app->queue->paths().audio_file(id);
    auto phrases = c.app->store->phrases(id);
    if (!phrases) return failure(phrases);
    auto speakers = c.app->store->speakers(id);
    if (!speakers) return failure(speakers);
    auto files = c.app->folder->files(id);
    if (!files) return failure(files);
    // Both parts are needed: audio on the disk of an item that is not done is held back, and a
    // done item may have lost its file.
    const bool stored = (*summary)->status == Status::done && regular_file(audio);
    // Worked out before the return below, which moves the summary away. An item without a source
    // gives false and the disk is not asked.
    const bool original = !(*summary)->source.empty() && regular_file((*summary)->source);
    return written(Detail{std::move(**summary), std::move(*phrases), std::move(*speakers),
                          stored ? std::optional(audio) : std::nullopt, std::move(*files), original});
}

Result<Json> list(const Context & c) {
    // Taken once, before the store is read. An item that starts between the two reads goes out
    // with progress 0 until the next call.
    const auto running = c.app->queue->running();
    auto items = c.app->store->list();
    if (!items) return failure(items);
    std::vector<ListItem> out;
    out.reserve(items->size());
    for (Summary & item : *items) {
        // The id is compared before the next line moves the item into the output.
        const float progress = running && running->id == item.id ? running->progress : 0.0f;
        out.push_back({std::move(item), progress});
    }
    return written(out);
}

Result<Json> find(const Context & c, std::int64_t id, const std::string & text) {
    auto query = Query::make(text);
    // Text that makes no query, or a query that does not read phrases, has no hits; the store is
    // not asked for the phrases then.
    if (!query || !query->reads_phrases()) return Json{"[]"};
    auto phrases = c.app->store->phrases(id);
    if (!phrases) return failure(phrases);
    return written(search::hits(*query, *phrases));
}

// `search`: numbered on the run time as the call arrives, so that the latest call holds the
// highest number and every earlier search still running gives up.
Result<Work> read_search(const Context & c, Arguments & arguments) {
    // Key 0 is the only one this command declares in the table, `args::query.about`.
    auto text = arguments.get(0, args::query.read);
    auto read = std::move(arguments).result(std::move(text));
    if (!read) return failure(read);
    // Raised only once the arguments have been read, so a malformed call leaves running searches
    // alone. With the counter at 4 this call becomes 5; when the next one makes it 6, this search
    // is no longer the latest.
    const std::uint64_t number = ++c.app->searches;
    // The work runs later on the pool, after this function has returned, so it holds its own share
    // of the app instead of the reference `c`.
    return work([app = c.app, text = std::move(*read), number]() -> Result<Json> {
        auto query = Query::make(text);
        if (!query) return Json{"[]"};
        auto found = app->store->search(*query, hits_per_item, app->searches, number);
        if (!found) return failure(found);
        // Null is kept apart from the empty list, so that the page does not take a search that
        // gave up for one that found nothing.
        if (!*found) return Json{"null"};
        return written(**found);
    });
}

// Adds the files as queued items, all or (when one is no file) none of them.
Result<Json> enqueue(App & app, const std::vector<fs::path> & paths, Asr model) {
    // A full pass over the paths before the first add: one bad path refuses the whole call while
    // the store is still untouched.
    for (const fs::path & path : paths) {
        if (regular_file(path)) continue;
        struct stat st;
        // errno means something only after a failed stat, so the result is tested first. This
        // second look serves the error text alone.
        const bool long_path = ::stat(path.c_str(), &st) != 0 && errno == ENAMETOOLONG;
        return fail(path.string() + (long_path ? " — слишком длинный путь" : " — не файл"));
    }
    std::vector<std::int64_t> ids;
    Result<> added;
    for (const fs::path & path : paths) {
        if (!utf8::valid(path.native())) {
            added = fail("путь к файлу не в Unicode");
            break;
        }
        // The title is the file name without its last extension: /a/talk.final.mp3 is added as
        // "talk.final". The full path is kept as the source.
        auto id = app.store->add(utf8::repaired(path.stem().native()), path.native(), model);
        if (!id) {
            added = failure(id);
            break;
        }
        ids.push_back(*id);
    }
    // Items added before a failure stay, and nothing else may come to wake the queue for them.
    app.queue->wake();
    if (!added) return failure(added);
    return written(ids);
}

Result<Json> add(const Context & c, const std::vector<std::string> & paths, Asr model) {
    return enqueue(*c.app, {paths.begin(), paths.end()}, model);
}

Result<Json> pick(const Context & c, Asr model) {
    const DialogRequest request{
        "",
        std::nullopt,
        "",
        {{"Аудио и видео", {"mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus", "wma", "amr", "aiff", "mp4",
                            "m4v", "mov", "mkv", "webm", "avi", "wmv", "3gp", "mpg", "mpeg", "ts"}},
         {"Все файлы", {"*"}}},
    };
    auto chosen = c.shell->dialogs().open_files(request);
    if (!chosen) return failure(chosen);
    // A dismissed dialog counts as an empty choice: enqueue adds nothing and the reply is an empty
    // list, not an error.
    return enqueue(*c.app, chosen->value_or(std::vector<fs::path>{}), model);
}

Result<> copy(const Context & c, std::int64_t id) {
    // Always plain text, whatever format is set for the records folder.
    auto document = orvel::document(*c.app->store, id, Format::txt);
    if (!document) return failure(document);
    return c.shell->clipboard().write_text(document->text);
}

// Computed once, from the stored audio, then read from the store.
Result<Json> peaks(const Context & c, std::int64_t id) {
    auto stored = c.app->store->peaks(id);
    if (!stored) return failure(stored);
    if (*stored) return written(**stored);
    auto computed = media::peaks(c.app->queue->paths().audio_file(id));
    if (!computed) return failure(computed);
    // Peaks that cannot be stored fail the call, even though they have been computed.
    if (auto kept = c.app->store->set_peaks(id, *computed); !kept) return failure(kept);
    return written(*computed);
}

Result<> retry(const Context & c, std::int64_t id) {
    constexpr Status from[] = {Status::failed, Status::canceled};
    // Only a failed or canceled item goes back to the queue. An item in another state is not
    // reported as an error, and the queue is woken either way.
    auto changed = c.app->store->transition(id, from, Status::queued, std::nullopt);
    if (!changed) return failure(changed);
    c.app->queue->wake();
    return {};
}

Result<> cancel(const Context & c, std::int64_t id) {
    constexpr Status from[] = {Status::queued, Status::running};
    auto changed = c.app->store->transition(id, from, Status::canceled, std::nullopt);
    if (!changed) return failure(changed);
    // The queue is told only when the status really changed, so cancelling an item that has
    // already finished disturbs nothing.
    if (*changed) {
        c.app->queue->kill(id);
        c.app->queue->changed(id);
    }
    return {};
}

// The item's copies in the records folder stay: they are the user's files now.
Result<> remove(const Context & c, std::int64_t id) {
    // A recording in progress is stopped first; if that fails, the item and its audio are left
    // whole. The store's entry goes next, then the job, and the audio file only after both.
    if (c.app->recorder->current() == id) {
        if (auto stopped = c.app->recorder->stop_one(id); !stopped) return stopped;
    }
    if (auto removed = c.app->store->remove(id); !removed) return removed;
    c.app->queue->kill(id);
    if (auto gone = Paths::remove_audio(c.app->queue->paths().audio, id); !gone) return gone;
    c.app->queue->changed(id);
    return {};
}

Result<> open_file(const Context & c, std::int64_t id, FileKind kind) {
    auto files = c.app->folder->files(id);
    if (!files) return failure(files);
    const auto & path = kind == FileKind::audio ? files->audio : files->text;
    if (!path) return fail("файла уже нет в папке");
    return c.shell->launcher().open_path(*path);
}

// The readers after each body follow the order of its parameters. `search` builds its Reading by
// hand because it must take its number while the arguments are read, before the work waits for a
// pool thread.
const Command commands[] = {
    {"get", Runs::task, "Detail | null", with(get, args::id)},
    {"add", Runs::task, "number[]", with(add, args::paths, args::model)},
    {"list", Runs::task, "ListItem[]", with(list)},
    {"find", Runs::task, "Hit[]", with(find, args::id, args::query)},
    {"pick", Runs::pool, "number[]", with(pick, args::model)},
    {"copy", Runs::task, "void", with(copy, args::id)},
    {"peaks", Runs::pool, "number[]", with(peaks, args::id)},
    {"retry", Runs::task, "void", with(retry, args::id)},
    {"search", Runs::pool, "Found[] | null", Reading({args::query.about}, read_search)},
    {"cancel", Runs::pool, "void", with(cancel, args::id)},
    {"remove", Runs::pool, "void", with(remove, args::id)},
    {"open_file", Runs::task, "void", with(open_file, args::id, args::kind)},
};

}  // namespace

Result<FileKind> read_file_kind(const json::Value & value) {
    // The order must match the members of FileKind, since the index found is cast to it: "text" is
    // index 1 and becomes the member with value 1.
    static constexpr std::string_view names[] = {"audio", "text"};
    auto index = json::read_name(value, names, "enum FileKind");
    if (!index) return failure(index);
    return static_cast<FileKind>(*index);
}

std::span<const Command> library_commands() { return commands; }

}  // namespace orvel::commands
