/*
 * Puts SQLite handles under owners and turns its status codes into Error values. A Connection
 * prepares Statements; binds are chained without a check after each, and the first one that failed
 * is reported by the next step. Once step has returned true, the typed readers check a column's
 * stored type before they convert it. A Transaction keeps a plain pointer to its Connection, so
 * that object must neither move nor die before the transaction ends.
 */
#include "app/library/database.h"

#include "core/file_error.h"

#include <sqlite3.h>

#include <cerrno>

#include <limits>
#include <system_error>

namespace orvel::db {

namespace {

// A failure about the file itself is told in the user's words; one about our statements keeps
// SQLite's own text, which only a developer reads.
Error described(int code, const char * message) {
    // Compared as the full extended code, because the mask below would fold it into
    // SQLITE_CANTOPEN: 1550 & 0xff is 14.
    if (code == SQLITE_CANTOPEN_SYMLINK) return file_error(ELOOP);
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, becomes 10,
    // which is SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_NOTADB: return Error("файл повреждён или это не база Orvel");
    case SQLITE_CORRUPT: return Error("файл базы повреждён");
    case SQLITE_READONLY: return Error("файл или его папка только для чтения");
    case SQLITE_CANTOPEN: return Error("файл не открывается");
    case SQLITE_PERM: return Error("нет прав на файл");
    // Said as a full disk is, so that a caller that can make room knows when to.
    case SQLITE_FULL: return file_error(ENOSPC);
    case SQLITE_IOERR: return Error("не удалось прочитать или записать файл");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error("база занята другой программой");
    default: return Error(message);
    }
}

Error described(sqlite3 * db) { return described(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

const char * type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "целое число";
    case SQLITE_FLOAT: return "дробное число";
    case SQLITE_TEXT: return "текст";
    case SQLITE_BLOB: return "двоичные данные";
    default: return "NULL";
    }
}

// SQLite's no-follow flag refuses a link anywhere on the path, but only the file itself is
// meant: the folders on the way may be links (a library moved to another disk). A URI or a
// memory database goes as it is.
std::string resolved(const std::filesystem::path & path) {
    if (path == ":memory:" || path.native().starts_with("file:")) return path;
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path, error);
    // The absolute form gives a bare name such as `a.db` a parent folder to look up. Only that
    // folder is resolved; the file name is put back as it was, so SQLite still sees a link in the
    // file's own place. If the folder cannot be resolved, the path goes on as given and SQLite
    // reports the failure.
    const std::filesystem::path folder = error ? whole : std::filesystem::canonical(whole.parent_path(), error);
    return error ? path.string() : (folder / whole.filename()).string();
}

}  // namespace

// The v2 form puts off the real close until the last open statement is finalized, so the order in
// which a Connection and its Statements are destroyed does not matter.
void Connection::Close::operator()(sqlite3 * db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::filesystem::path & path) {
    sqlite3 * raw = nullptr;
    const int status = sqlite3_open_v2(resolved(path).c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                       nullptr);
    // Owned before the status is looked at, since a failed open usually still yields a handle that
    // must be closed and that holds the message. The handle is null only when SQLite had no memory
    // for it, and then the bare code is described.
    Connection db(raw);
    if (status != SQLITE_OK) {
        return fail(raw ? db.error() : described(status, sqlite3_errstr(status)));
    }
    sqlite3_extended_result_codes(raw, 1);
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return fail(db.error());
    return db;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt * raw = nullptr;
    // The length is passed because a string_view need not end in a zero. Only the first statement
    // of the text is compiled; batch is the way to run several.
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return fail(error());
    }
    return Statement(raw);
}

Result<> Connection::batch(const char * sql) {
    char * message = nullptr;
    // Stops at the first statement that fails. Those before it stay in effect unless a transaction
    // around them is rolled back.
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error failure = described(sqlite3_extended_errcode(db_.get()), message ? message : sqlite3_errmsg(db_.get()));
        sqlite3_free(message);
        return fail(std::move(failure));
    }
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::int64_t Connection::last_id() const { return sqlite3_last_insert_rowid(db_.get()); }

Error Connection::error() const { return described(db_.get()); }

void Statement::Finalize::operator()(sqlite3_stmt * statement) const { sqlite3_finalize(statement); }

void Statement::bound(int status) {
    // The first failure of a chain is kept: if parameter 2 fails and parameter 3 then binds well,
    // step still reports the status of 2.
    if (bind_status_ == SQLITE_OK) bind_status_ = status;
}

Statement & Statement::bind(int index, std::int64_t value) {
    bound(sqlite3_bind_int64(statement_.get(), index, value));
    return *this;
}

Statement & Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may be gone before the
    // statement is stepped.
    bound(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement & Statement::bind(int index, std::nullopt_t) {
    bound(sqlite3_bind_null(statement_.get(), index));
    return *this;
}

Statement & Statement::bind(int index, Blob value) {
    // A null pointer would bind NULL.
    static const std::uint8_t none = 0;
    const auto & bytes = value.bytes;
    // `none` goes with a length of 0, so its byte is never stored.
    bound(sqlite3_bind_blob64(statement_.get(), index, bytes.empty() ? &none : bytes.data(), bytes.size(),
                              SQLITE_TRANSIENT));
    return *this;
}

Result<bool> Statement::step() {
    // Stops before the statement can run with an unset parameter, which SQLite would read as NULL.
    // The text comes from the code, as the connection's own message may by now belong to a later
    // call.
    if (bind_status_ != SQLITE_OK) return fail(described(bind_status_, sqlite3_errstr(bind_status_)));
    switch (sqlite3_step(statement_.get())) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return fail(described(sqlite3_db_handle(statement_.get())));
    }
}

Result<> Statement::run() {
    for (;;) {
        // One step is not enough for a statement that returns rows: outside a transaction its
        // changes are committed only when it finishes.
        auto row = step();
        if (!row) return failure(row);
        if (!*row) return {};
    }
}

Result<> Statement::reset() {
    bind_status_ = SQLITE_OK;
    // SQLite keeps the old bindings, so a parameter that is not bound again has its previous
    // value. After a failed step, reset returns that same error once more.
    if (sqlite3_reset(statement_.get()) != SQLITE_OK) return fail(described(sqlite3_db_handle(statement_.get())));
    return {};
}

Error Statement::column_error(int column, const std::string & problem) const {
    return Error(std::string("столбец ") + sqlite3_column_name(statement_.get(), column) + ": " + problem);
}

Result<> Statement::expect(int column, int type, const char * expected) const {
    // Asked before the value is read, because SQLite converts silently: the text 'abc' read as an
    // integer would be 0.
    const int found = sqlite3_column_type(statement_.get(), column);
    if (found == type) return {};
    return fail(column_error(column, std::string("тип «") + type_name(found) + "» вместо «" + expected + "»"));
}

Result<std::int64_t> Statement::integer(int column) const {
    if (auto typed = expect(column, SQLITE_INTEGER, "целое число"); !typed) return failure(typed);
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), column));
}

Result<std::optional<std::int64_t>> Statement::maybe_integer(int column) const {
    // Only NULL counts as absent; text in this column still fails in integer. The other maybe_
    // readers follow the same rule.
    if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
}

Result<std::uint32_t> Statement::index(int column) const {
    auto value = integer(column);
    if (!value) return failure(value);
    // Checked while still 64 bits wide: narrowed first, 4294967296 would become 0 and -1 would
    // become 4294967295.
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(column_error(column, "число " + std::to_string(*value) + " вне диапазона от 0 до 4294967295"));
    }
    return static_cast<std::uint32_t>(*value);
}

Result<std::optional<std::uint32_t>> Statement::maybe_index(int column) const {
    if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) return std::nullopt;
    return index(column);
}

Result<std::string> Statement::text(int column) const {
    if (auto typed = expect(column, SQLITE_TEXT, "текст"); !typed) return failure(typed);
    // The text is fetched before its byte count, as fetching may convert the encoding and change
    // the length. It is copied because the pointer dies with the next step or reset; the explicit
    // length keeps zero bytes inside it.
    const auto * bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_.get(), column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column)));
}

Result<std::optional<std::string>> Statement::maybe_text(int column) const {
    if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) return std::nullopt;
    return text(column);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::maybe_blob(int column) const {
    if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) return std::nullopt;
    if (auto typed = expect(column, SQLITE_BLOB, "двоичные данные"); !typed) return failure(typed);
    // For an empty blob SQLite gives a null pointer and size 0, which makes an empty vector,
    // distinct from the nullopt that stands for NULL.
    const auto * bytes = static_cast<const std::uint8_t *>(sqlite3_column_blob(statement_.get(), column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column));
    return std::optional(std::vector<std::uint8_t>(bytes, bytes + size));
}

Result<Transaction> Transaction::begin(Connection & db) {
    // Deferred takes no lock on the file yet, so a busy database shows up at the first statement
    // that reads or writes. SQLite refuses a BEGIN inside an open transaction.
    if (auto begun = db.batch("BEGIN DEFERRED"); !begun) return failure(begun);
    return Transaction(db);
}

Transaction::~Transaction() {
    // The pointer is null after a commit or a move. A rollback error is dropped, since a
    // destructor cannot return it and SQLite may already have rolled back by itself.
    if (db_) (void)db_->batch("ROLLBACK");
}

Result<> Transaction::commit() {
    auto done = db_->batch("COMMIT");
    // Cleared only on success: a COMMIT refused as busy leaves the transaction open, to be tried
    // again or rolled back by the destructor. After a success commit must not be called again, as
    // the pointer is null.
    if (done) db_ = nullptr;
    return done;
}

}  // namespace orvel::db
