/*
 * Keeps the library's items, phrases, speaker names, file links and settings in one SQLite
 * database. Public methods reach the writer connection through Store::writing, which holds its
 * lock for the whole call; search uses a second connection with a lock of its own when there is
 * one. The helpers execute, rows and one_row take the result of prepare directly, so a statement
 * that failed to prepare passes its error on. An item goes from recording to queued, is made
 * running by take_queued and done by finish, and the conditions on status in the SQL keep a late
 * call from overriding a newer state. Changes of several statements run inside a transaction and
 * count only once it is committed.
 */
#include "app/library/store.h"

#include "app/library/schema.h"
#include "app/library/search.h"
#include "common/utf8.h"
#include "core/private_files.h"
#include "core/text.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

namespace orvel {

namespace {

// summary_row reads these columns by position, and take_queued repeats the list in its RETURNING
// clause, so all three must change together.
const std::string summary_query =
    "SELECT id, title, source, model, status, error, duration_ms, created_at FROM transcripts";

// A clock set before 1970 gives 0, not a negative time.
std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A model or status name that is not recognised does not fail the row: it reads as Asr::multi or
// Status::failed, so one odd item cannot keep the whole list from loading.
Result<Summary> summary_row(const db::Statement & row) {
    auto id = row.integer(0);
    auto title = row.text(1);
    auto source = row.text(2);
    auto model = row.text(3);
    auto status = row.text(4);
    auto error = row.maybe_text(5);
    auto duration = row.integer(6);
    auto created = row.integer(7);
    if (auto e = first_error(id, title, source, model, status, error, duration, created)) return fail(std::move(*e));
    return Summary{*id,
                   std::move(*title),
                   std::move(*source),
                   Asr::from_id(*model).value_or(Asr::multi),
                   Status::from_name(*status).value_or(Status::failed),
                   std::move(*error),
                   *duration,
                   *created};
}

// Three columns from `first`: audio, text, text hash.
Result<Files> files_at(const db::Statement & row, int first) {
    auto audio = row.maybe_text(first);
    auto text = row.maybe_text(first + 1);
    auto hash = row.maybe_text(first + 2);
    if (auto e = first_error(audio, text, hash)) return fail(std::move(*e));
    return Files{std::move(*audio), std::move(*text), std::move(*hash)};
}

Result<Files> files_row(const db::Statement & row) { return files_at(row, 0); }

// Every row of a bound statement through `read`; the first unreadable row fails the whole.
template <class F>
auto rows(Result<db::Statement> statement, F read) -> Result<std::vector<typename decltype(read(*statement))::value_type>> {
    // The element type is taken from what `read` returns, so one template serves summaries,
    // phrases, pairs and plain ids.
    std::vector<typename decltype(read(*statement))::value_type> out;
    if (!statement) return failure(statement);
    for (;;) {
        auto more = statement->step();
        if (!more) return failure(more);
        if (!*more) return out;
        auto value = read(*statement);
        if (!value) return failure(value);
        out.push_back(std::move(*value));
    }
}

// The single row of a bound statement, or nothing.
template <class F>
auto one_row(Result<db::Statement> statement, F read) -> Result<std::optional<typename decltype(read(*statement))::value_type>> {
    if (!statement) return failure(statement);
    auto found = statement->step();
    if (!found) return failure(found);
    if (!*found) return std::nullopt;
    // Read before the statement goes on, because SQLite's column values last only until the next
    // step.
    auto value = read(*statement);
    if (!value) return failure(value);
    // Lets the statement finish. take_queued passes an UPDATE with RETURNING through here, and
    // outside a transaction SQLite commits such a change only when the statement ends.
    if (auto rest = statement->run(); !rest) return failure(rest);
    return std::optional(std::move(*value));
}

Result<> execute(Result<db::Statement> statement) {
    if (!statement) return failure(statement);
    return statement->run();
}

std::optional<std::string> path_text(const std::optional<std::filesystem::path> & path) {
    if (!path) return std::nullopt;
    return utf8::repaired(path->native());
}

// Room kept beside the database for the one write that must not fail on a full disk: a
// checkpoint may grow the database by as much as the log holds before it is checkpointed
// on its own (1000 pages).
constexpr off_t reserve_bytes = 4 << 20;

// Appends to the full name, so "library.db" gives "library.db-reserve". The file must share the
// database's folder, since deleting it has to free room on the same disk.
std::filesystem::path reserve_path(const std::filesystem::path & database) {
    return database.string() + "-reserve";
}

// Best effort: without room for it the library works as before. A link in its place is
// left alone (set-up names it).
void make_reserve(const std::filesystem::path & path) {
    struct stat st;
    // lstat does not follow a link, so a link never passes for the reserve itself. A regular file
    // of at least 4 << 20 = 4194304 bytes is kept without being opened.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= reserve_bytes) return;
    const auto fd = private_files::open(path, O_WRONLY | O_CREAT);
    if (!fd) return;
    // posix_fallocate takes real blocks; a file merely stretched to this size could be sparse, and
    // deleting it would free nothing. If there is not enough room, the file is removed so that it
    // does not hold on to a part of it.
    if (::posix_fallocate(fd->get(), 0, reserve_bytes) != 0) ::unlink(path.c_str());
}

}  // namespace

// Held through a pointer so that a Store can be moved, which a mutex cannot. Each connection is
// used only under the lock named after it.
struct Store::Connections {
    explicit Connections(db::Connection db) : writer(std::move(db)) {}

    std::mutex writer_lock;
    db::Connection writer;
    // Searches only; absent for an in-memory database.
    std::mutex reader_lock;
    std::optional<db::Connection> reader;
    // Both absent for an in-memory database.
    std::optional<std::filesystem::path> file;
    // The path stays set after fail_recording deletes the file, so it says where the reserve
    // belongs and not that it exists.
    std::optional<std::filesystem::path> reserve;
};

Store::Store(std::unique_ptr<Connections> connections) : connections_(std::move(connections)) {}
Store::Store(Store &&) noexcept = default;
Store & Store::operator=(Store &&) noexcept = default;
// The destructor and the moves are defaulted here, where Connections is a complete type, as
// unique_ptr needs to delete it.
Store::~Store() = default;

// The mutex is not recursive: a body that called another method going through writing would
// deadlock, so shared steps such as store::insert_phrases take the connection instead. The return
// type is deduced, so this must stand above its callers.
template <class F>
auto Store::writing(F && body) {
    std::lock_guard lock(connections_->writer_lock);
    return body(connections_->writer);
}

Result<Store> Store::open(const std::filesystem::path & path) {
    // Every failure names the file: at start-up it is what the user is shown.
    const std::string where = "база " + path.string();
    auto writer = db::Connection::open(path);
    if (!writer) return failure(writer, where);
    // The version is checked first so that a file of a newer program is never touched.
    auto found = schema::check(*writer);
    if (!found) return failure(found, where);
    // Both belong outside a transaction, where SQLite can change the journal mode and does not
    // ignore the foreign_keys setting, so they come before migrate opens its own. Foreign keys are
    // set per connection, and the cascades in the schema depend on them.
    for (const char * pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
        if (auto done = writer->batch(pragma); !done) return failure(done, where);
    }
    if (auto done = schema::migrate(*writer, *found); !done) return failure(done, where);
    // Nothing can be running or recording at this point, so items left in those states by an
    // earlier run go back to the queue.
    if (auto done = writer->batch("UPDATE transcripts SET status = 'queued' WHERE status IN ('running', 'recording')");
        !done) {
        return failure(done, where);
    }
    auto connections = std::make_unique<Connections>(std::move(*writer));
    // Each connection to ":memory:" gets an empty database of its own, so a second one would see
    // none of the items.
    if (path != ":memory:") {
        auto reader = db::Connection::open(path);
        if (!reader) return failure(reader, where);
        // SQLite then refuses writes on this connection, so every change has to pass the writer's
        // lock.
        if (auto done = reader->batch("PRAGMA query_only = ON"); !done) return failure(done, where);
        connections->reader.emplace(std::move(*reader));
        connections->file = path;
        connections->reserve = reserve_path(path);
        make_reserve(*connections->reserve);
    }
    return Store(std::move(connections));
}

Result<std::int64_t> Store::add(std::string_view title, std::string_view source, Asr model) {
    return writing([&](db::Connection & db) -> Result<std::int64_t> {
        auto done = execute(db.prepare("INSERT INTO transcripts (title, source, model, status, created_at)\n"
                                       "             VALUES (?1, ?2, ?3, 'queued', ?4)",
                                       title, source, model.id(), now_ms()));
        if (!done) return failure(done);
        // Read under the same lock as the INSERT; otherwise another thread's insert could come
        // between and its id would be returned.
        return db.last_id();
    });
}

// The empty source marks a recording. Its status keeps take_queued away from it until
// finish_recording is called, and `unsaved` is set from the start.
Result<std::int64_t> Store::add_recording(std::string_view title, Asr model) {
    return writing([&](db::Connection & db) -> Result<std::int64_t> {
        auto done = execute(db.prepare("INSERT INTO transcripts (title, source, model, status, created_at, unsaved)\n"
                                       "             VALUES (?1, '', ?2, 'recording', ?3, 1)",
                                       title, model.id(), now_ms()));
        if (!done) return failure(done);
        return db.last_id();
    });
}

// An item that is no longer recording, for instance a canceled one, is left as it is, and the call
// still succeeds: no matching row is not an error.
Result<> Store::finish_recording(std::int64_t id, std::int64_t duration_ms) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("UPDATE transcripts SET status = 'queued', duration_ms = ?2\n"
                                  "             WHERE id = ?1 AND status = 'recording'",
                                  id, duration_ms));
    });
}

Result<> Store::fail_recording(std::int64_t id, std::int64_t duration_ms, std::string_view error) {
    return writing([&](db::Connection & db) {
        // Prepares the statement anew each time it is called, so the second try does not depend on
        // the state of the failed one.
        const auto update = [&] {
            return execute(db.prepare("UPDATE transcripts SET status = 'failed', error = ?3, duration_ms = ?2\n"
                                      "             WHERE id = ?1 AND status = 'recording'",
                                      id, duration_ms, error));
        };
        auto done = update();
        // Any failure leads to the second try, not only a full disk. A library without a reserve,
        // such as one in memory, returns the first error.
        if (done || !connections_->reserve) return done;
        // The reserve's room goes back to the disk for this change; the next start makes it anew.
        // Once it is gone, trying again would only fail again.
        if (::unlink(connections_->reserve->c_str()) != 0) return done;
        return update();
    });
}

// Choosing and marking happen in one statement, so an item cannot be taken twice. With 4 and 7
// queued it takes 4, the older one. On an empty queue min(id) is NULL, which matches no row, and
// the result is none. The error of an earlier attempt is cleared.
Result<std::optional<Summary>> Store::take_queued() {
    return writing([&](db::Connection & db) {
        return one_row(db.prepare("UPDATE transcripts SET status = 'running', error = NULL\n"
                                  "             WHERE id = (SELECT min(id) FROM transcripts WHERE status = 'queued')\n"
                                  "             RETURNING id, title, source, model, status, error, duration_ms, created_at"),
                       summary_row);
    });
}

// None for an in-memory library or when the disk cannot be asked. Takes no lock, because `file` is
// set in open and not changed afterwards.
std::optional<std::uint64_t> Store::room() const {
    if (!connections_->file) return std::nullopt;
    const std::filesystem::path folder = connections_->file->parent_path();
    struct statvfs disk {};
    // A bare file name has an empty parent path, which stands for the current folder.
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast comes
    // first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

// Moves an item only if its present status is in `from`, testing and changing it in one statement;
// false means that the item is gone or in another state. The stored error is replaced each time,
// so an absent one removes the old text.
Result<bool> Store::transition(std::int64_t id, std::span<const Status> from, Status to,
                               std::optional<std::string_view> error) {
    // Only the fixed status names are joined into the statement.
    std::string allowed;
    // Queued and running give the list 'queued', 'running'. An empty span gives IN (), which
    // SQLite accepts and which matches nothing.
    for (Status status : from) {
        if (!allowed.empty()) allowed += ", ";
        allowed += "'" + std::string(status.name()) + "'";
    }
    const std::string sql =
        "UPDATE transcripts SET status = ?2, error = ?3 WHERE id = ?1 AND status IN (" + allowed + ")";
    return writing([&](db::Connection & db) -> Result<bool> {
        auto done = execute(db.prepare(sql, id, to.name(), error));
        if (!done) return failure(done);
        return db.changes() > 0;
    });
}

// Status, phrases and names change together, so no reader sees a done item with half its text.
Result<bool> Store::finish(std::int64_t id, const std::vector<Segment> & segments, const Speakers & names) {
    return writing([&](db::Connection & db) -> Result<bool> {
        auto tx = db::Transaction::begin(db);
        if (!tx) return failure(tx);
        auto done = execute(db.prepare("UPDATE transcripts SET status = 'done', error = NULL\n"
                                       "             WHERE id = ?1 AND status = 'running'",
                                       id));
        if (!done) return failure(done);
        // The item was removed or left the running state meanwhile, for example by being canceled.
        // The result is dropped before its phrases are touched, and nothing is committed.
        if (db.changes() == 0) return false;
        // Phrases stored earlier by append_phrases give way to the final ones, which would
        // otherwise stand beside them as duplicates.
        if (done = execute(db.prepare("DELETE FROM phrases WHERE transcript_id = ?1", id)); !done) return failure(done);
        if (auto stored = store::insert_phrases(db, id, segments); !stored) return failure(stored);
        if (done = store::replace_names(db, id, names); !done) return failure(done);
        if (done = tx->commit(); !done) return failure(done);
        return true;
    });
}

// Either all the segments are stored or none, and the phrases are returned with their new ids only
// after the commit. Nothing already stored for the item is replaced.
Result<std::vector<Phrase>> Store::append_phrases(std::int64_t id, const std::vector<Segment> & segments) {
    return writing([&](db::Connection & db) -> Result<std::vector<Phrase>> {
        auto tx = db::Transaction::begin(db);
        if (!tx) return failure(tx);
        auto stored = store::insert_phrases(db, id, segments);
        if (!stored) return stored;
        if (auto done = tx->commit(); !done) return failure(done);
        return stored;
    });
}

Result<> Store::set_audio(std::int64_t id, std::int64_t duration_ms, std::span<const std::uint8_t> peaks) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("UPDATE transcripts SET duration_ms = ?2, peaks = ?3 WHERE id = ?1", id,
                                  duration_ms, db::Blob{peaks}));
    });
}

Result<> Store::set_peaks(std::int64_t id, std::span<const std::uint8_t> peaks) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("UPDATE transcripts SET peaks = ?2 WHERE id = ?1", id, db::Blob{peaks}));
    });
}

// The phrases, speaker names and file links go with the item through ON DELETE CASCADE, which
// works because open turned foreign keys on for this connection.
Result<> Store::remove(std::int64_t id) {
    return writing([&](db::Connection & db) { return execute(db.prepare("DELETE FROM transcripts WHERE id = ?1", id)); });
}

// The edits apply together: one that fails returns before the commit, and the earlier ones do not
// take effect.
Result<> Store::edit_phrases(std::int64_t id, const std::vector<PhraseEdit> & edits) {
    return writing([&](db::Connection & db) -> Result<> {
        auto tx = db::Transaction::begin(db);
        if (!tx) return failure(tx);
        for (const PhraseEdit & edit : edits) {
            std::optional<std::string> cleaned;
            // Three cases follow: no text leaves `cleaned` absent and keeps the stored text; text
            // without words leaves it empty and deletes the phrase; otherwise the words are joined
            // by single spaces, so "  a   b " becomes "a b".
            if (edit.text) {
                cleaned.emplace();
                for (std::string_view word : text::words(*edit.text)) {
                    if (!cleaned->empty()) *cleaned += ' ';
                    *cleaned += word;
                }
            }
            // The item's id is part of both conditions, so an edit cannot reach a phrase of
            // another item. In the UPDATE an absent value falls back to the stored one through
            // coalesce, and a row that would not change is not written. The speaker is compared
            // with IS NOT because it may be NULL, and <> with NULL is never true.
            auto done = cleaned && cleaned->empty()
                            ? execute(db.prepare("DELETE FROM phrases WHERE id = ?1 AND transcript_id = ?2", edit.id, id))
                            : execute(db.prepare(
                                  "UPDATE phrases SET text = coalesce(?3, text), speaker = coalesce(?4, speaker)\n"
                                  "                     WHERE id = ?1 AND transcript_id = ?2\n"
                                  "                       AND (text <> coalesce(?3, text) OR speaker IS NOT coalesce(?4, speaker))",
                                  edit.id, id, cleaned, edit.speaker));
            if (!done) return done;
        }
        return tx->commit();
    });
}

// Merges are gathered before any row changes, so each speaker moves straight to its final target
// and the order of the edits does not matter for them.
Result<> Store::edit_speakers(std::int64_t id, const std::vector<SpeakerEdit> & edits) {
    // The last merge given for a speaker decides.
    std::map<std::uint32_t, std::uint32_t> merges;
    for (const SpeakerEdit & edit : edits) {
        if (edit.into) merges[edit.id] = *edit.into;
    }
    return writing([&](db::Connection & db) -> Result<> {
        auto tx = db::Transaction::begin(db);
        if (!tx) return failure(tx);
        for (const SpeakerEdit & edit : edits) {
            const std::string_view name = text::trim(edit.name);
            std::uint32_t target = edit.id;
            // Follows a chain to its end: with 1 into 2 and 2 into 3, speaker 1 goes to 3. A chain
            // without a loop ends within merges.size() steps, so the bound also stops the walk on
            // a circle.
            for (std::size_t steps = 0; steps < merges.size() && merges.contains(target); ++steps) {
                target = merges.at(target);
            }
            // Still on a merged speaker after all the steps means a circle, such as 1 into 2 and 2
            // into 1, or a speaker merged into itself. The whole set of edits is refused.
            if (merges.contains(target)) return fail("дикторы объединены по кругу");
            // The old name goes in each case: a merged speaker no longer needs one, an empty name
            // means the default, and a new name could not be inserted beside the old under the
            // primary key. A name sent along with a merge is not used.
            auto done = execute(
                db.prepare("DELETE FROM speakers WHERE transcript_id = ?1 AND speaker = ?2", id, edit.id));
            if (done && target != edit.id) {
                done = execute(db.prepare("UPDATE phrases SET speaker = ?3 WHERE transcript_id = ?1 AND speaker = ?2",
                                          id, edit.id, target));
            } else if (done && !name.empty()) {
                done = execute(db.prepare("INSERT INTO speakers (transcript_id, speaker, name) VALUES (?1, ?2, ?3)",
                                          id, edit.id, name));
            }
            if (!done) return done;
        }
        return tx->commit();
    });
}

Result<> Store::rename(std::int64_t id, std::string_view title) {
    // Trimmed and checked before the lock is taken, so an empty title never reaches the database.
    const std::string_view trimmed = text::trim(title);
    if (trimmed.empty()) return fail("название не может быть пустым");
    return writing([&](db::Connection & db) {
        return execute(db.prepare("UPDATE transcripts SET title = ?2 WHERE id = ?1", id, trimmed));
    });
}

// Replaces the whole set: a speaker missing from `names` loses the stored name. The transaction
// keeps the old names if an insert fails.
Result<> Store::set_names(std::int64_t id, const Speakers & names) {
    return writing([&](db::Connection & db) -> Result<> {
        auto tx = db::Transaction::begin(db);
        if (!tx) return failure(tx);
        if (auto done = store::replace_names(db, id, names); !done) return done;
        return tx->commit();
    });
}

// Ids only grow, so descending id puts the latest added item first.
Result<std::vector<Summary>> Store::list() {
    return writing([&](db::Connection & db) { return rows(db.prepare(summary_query + " ORDER BY id DESC"), summary_row); });
}

Result<std::optional<Summary>> Store::summary(std::int64_t id) {
    return writing([&](db::Connection & db) { return one_row(db.prepare(summary_query + " WHERE id = ?1", id), summary_row); });
}

// The id settles the order of phrases that start at the same millisecond, so repeated reads agree.
Result<std::vector<Phrase>> Store::phrases(std::int64_t id) {
    return writing([&](db::Connection & db) {
        return rows(db.prepare("SELECT id, start_ms, end_ms, speaker, text FROM phrases\n"
                               "             WHERE transcript_id = ?1 ORDER BY start_ms, id",
                               id),
                    store::phrase);
    });
}

Result<Speakers> Store::speakers(std::int64_t id) {
    auto found = writing([&](db::Connection & db) {
        return rows(db.prepare("SELECT speaker, name FROM speakers WHERE transcript_id = ?1", id),
                    [](const db::Statement & row) -> Result<std::pair<std::uint32_t, std::string>> {
                        auto speaker = row.index(0);
                        auto name = row.text(1);
                        if (auto e = first_error(speaker, name)) return fail(std::move(*e));
                        return std::pair(*speaker, std::move(*name));
                    });
    });
    if (!found) return failure(found);
    Speakers names;
    // The map is built after the lock is released. The primary key allows one name per speaker, so
    // emplace never meets a duplicate.
    for (auto & [speaker, name] : *found) names.emplace(speaker, std::move(name));
    return names;
}

Result<std::optional<std::vector<std::uint8_t>>> Store::peaks(std::int64_t id) {
    auto found = writing([&](db::Connection & db) {
        return one_row(db.prepare("SELECT peaks FROM transcripts WHERE id = ?1", id),
                       [](const db::Statement & row) { return row.maybe_blob(0); });
    });
    if (!found) return failure(found);
    // Two levels of optional become one: a missing item and an item without peaks both give none.
    return found->value_or(std::nullopt);
}

// An item without a row has no links, which reads as an empty Files and not as an error.
Result<Files> Store::files(std::int64_t id) {
    auto found = writing([&](db::Connection & db) {
        return one_row(db.prepare("SELECT audio, text, text_hash FROM files WHERE transcript_id = ?1", id), files_row);
    });
    if (!found) return failure(found);
    return found->value_or(Files{});
}

// REPLACE deletes the old row first, so `pending` returns to 0 and the next_ columns to NULL.
// Storing the links thus also closes an open intent, in the same statement.
Result<> Store::set_files(std::int64_t id, const Files & files) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("INSERT OR REPLACE INTO files (transcript_id, audio, text, text_hash)\n"
                                  "             VALUES (?1, ?2, ?3, ?4)",
                                  id, path_text(files.audio), path_text(files.text), files.text_hash));
    });
}

Result<std::vector<std::pair<std::int64_t, Files>>> Store::linked_files() {
    return writing([&](db::Connection & db) {
        // transcript_id comes last so that files_row finds its three columns at 0 to 2. A row made
        // by intend_files alone is listed too, with an empty Files.
        return rows(db.prepare("SELECT audio, text, text_hash, transcript_id FROM files"),
                    [](const db::Statement & row) -> Result<std::pair<std::int64_t, Files>> {
                        auto files = files_row(row);
                        auto id = row.integer(3);
                        if (auto e = first_error(files, id)) return fail(std::move(*e));
                        return std::pair(*id, std::move(*files));
                    });
    });
}

// Called with the planned links before the folder changes, and with none to withdraw the plan. In
// both cases audio, text and text_hash keep their stored values, so they can be compared with the
// plan later.
Result<> Store::intend_files(std::int64_t id, const std::optional<Files> & next) {
    return writing([&](db::Connection & db) {
        if (!next) {
            return execute(db.prepare("UPDATE files SET pending = 0, next_audio = NULL, next_text = NULL, next_hash = NULL\n"
                                      "             WHERE transcript_id = ?1",
                                      id));
        }
        // An upsert and not INSERT OR REPLACE, which would erase the stored links of an existing
        // row.
        return execute(db.prepare("INSERT INTO files (transcript_id, pending, next_audio, next_text, next_hash)\n"
                                  "             VALUES (?1, 1, ?2, ?3, ?4)\n"
                                  "             ON CONFLICT (transcript_id) DO UPDATE SET pending = 1,\n"
                                  "             next_audio = excluded.next_audio, next_text = excluded.next_text,\n"
                                  "             next_hash = excluded.next_hash",
                                  id, path_text(next->audio), path_text(next->text), next->text_hash));
    });
}

Result<std::vector<Intent>> Store::intended_files() {
    return writing([&](db::Connection & db) {
        return rows(db.prepare("SELECT audio, text, text_hash, next_audio, next_text, next_hash, transcript_id\n"
                               "             FROM files WHERE pending = 1"),
                    [](const db::Statement & row) -> Result<Intent> {
                        auto stored = files_at(row, 0);
                        // The planned links stand in columns 3 to 5, in the same order as the
                        // stored ones.
                        auto next = files_at(row, 3);
                        auto id = row.integer(6);
                        if (auto e = first_error(stored, next, id)) return fail(std::move(*e));
                        return Intent{*id, std::move(*stored), std::move(*next)};
                    });
    });
}

// Adding the same folder and process twice leaves one row. The folder is kept as its native text,
// and remove_export must be given the same spelling to match it.
Result<> Store::add_export(const std::filesystem::path & dir, std::int64_t pid) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("INSERT OR IGNORE INTO exports (dir, pid) VALUES (?1, ?2)", dir.native(), pid));
    });
}

Result<> Store::remove_export(const std::filesystem::path & dir, std::int64_t pid) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("DELETE FROM exports WHERE dir = ?1 AND pid = ?2", dir.native(), pid));
    });
}

Result<std::vector<std::pair<std::filesystem::path, std::int64_t>>> Store::exports() {
    return writing([&](db::Connection & db) {
        return rows(db.prepare("SELECT dir, pid FROM exports"),
                    [](const db::Statement & row) -> Result<std::pair<std::filesystem::path, std::int64_t>> {
                        auto dir = row.text(0);
                        auto pid = row.integer(1);
                        if (auto e = first_error(dir, pid)) return fail(std::move(*e));
                        return std::pair(std::filesystem::path(std::move(*dir)), *pid);
                    });
    });
}

// Items marked unsaved but still queued, running or failed are left out; they appear here once
// they are done.
Result<std::vector<std::int64_t>> Store::unsaved() {
    return writing([&](db::Connection & db) {
        return rows(db.prepare("SELECT id FROM transcripts WHERE unsaved = 1 AND status = 'done'"),
                    [](const db::Statement & row) { return row.integer(0); });
    });
}

// The test on the old value spares a write when the mark is already set; set_saved does the same
// the other way round.
Result<> Store::set_unsaved(std::int64_t id) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("UPDATE transcripts SET unsaved = 1 WHERE id = ?1 AND unsaved = 0", id));
    });
}

Result<> Store::set_saved(std::int64_t id) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("UPDATE transcripts SET unsaved = 0 WHERE id = ?1 AND unsaved = 1", id));
    });
}

// None means that the key was never stored, which differs from a stored empty value.
Result<std::optional<std::string>> Store::setting(std::string_view key) {
    return writing([&](db::Connection & db) {
        return one_row(db.prepare("SELECT value FROM settings WHERE name = ?1", key),
                       [](const db::Statement & row) { return row.text(0); });
    });
}

Result<> Store::set_setting(std::string_view key, std::string_view value) {
    return writing([&](db::Connection & db) {
        return execute(db.prepare("INSERT INTO settings (name, value) VALUES (?1, ?2)\n"
                                  "             ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                                  key, value));
    });
}

Result<std::optional<std::vector<Found>>> Store::search(Query & query, std::size_t limit,
                                                        const std::function<bool()> & current) {
    // Without a second connection the search runs on the writer and holds its lock to the end, so
    // `current` must not call the store there.
    if (!connections_->reader)
        return writing([&](db::Connection & db) { return store::search(db, query, limit, current); });
    std::lock_guard lock(connections_->reader_lock);
    // With WAL this connection reads a snapshot, so a long search does not hold up changes made
    // through the writer.
    return store::search(*connections_->reader, query, limit, current);
}

// A search belongs to one value of the counter: with number 7, a counter moved on to 8 ends it at
// the next row with none, and a newer search waiting for the lock can start.
Result<std::optional<std::vector<Found>>> Store::search(Query & query, std::size_t limit,
                                                        const std::atomic<std::uint64_t> & counter,
                                                        std::uint64_t number) {
    // Relaxed: the counter only tells an older search to give up the reader soon.
    return search(query, limit, [&] { return counter.load(std::memory_order_relaxed) == number; });
}

namespace store {

// Opens no transaction itself; finish and append_phrases wrap it in theirs, without which a
// failure midway would leave part of the segments stored.
Result<std::vector<Phrase>> insert_phrases(db::Connection & db, std::int64_t id, const std::vector<Segment> & segments) {
    auto insert = db.prepare("INSERT INTO phrases (transcript_id, start_ms, end_ms, speaker, text)\n"
                             "         VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return failure(insert);
    std::vector<Phrase> stored;
    stored.reserve(segments.size());
    for (const Segment & s : segments) {
        auto done = insert->bind(1, id).bind(2, s.start).bind(3, s.end).bind(4, s.speaker).bind(5, s.text).run();
        if (!done) return failure(done);
        // SQLite refuses to bind new values to a statement that has not been reset, so this must
        // come before the next segment.
        if (auto reset = insert->reset(); !reset) return failure(reset);
        // last_id must be read before the next insert, as it tells only the latest one.
        stored.push_back({db.last_id(), s.start, s.end, s.speaker, s.text});
    }
    return stored;
}

// Deletes first, so an empty `names` clears the item's names. The caller must hold a transaction,
// as finish and set_names do, or a failed insert would leave the old names already gone.
Result<> replace_names(db::Connection & db, std::int64_t id, const Speakers & names) {
    if (auto done = execute(db.prepare("DELETE FROM speakers WHERE transcript_id = ?1", id)); !done) return done;
    auto insert = db.prepare("INSERT INTO speakers (transcript_id, speaker, name) VALUES (?1, ?2, ?3)");
    if (!insert) return failure(insert);
    for (const auto & [speaker, name] : names) {
        auto done = insert->bind(1, id).bind(2, speaker).bind(3, name).run();
        if (!done) return done;
        if (done = insert->reset(); !done) return done;
    }
    return {};
}

}  // namespace store
}  // namespace orvel
