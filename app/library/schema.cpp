/*
 * Builds the tables of a new library and brings an older one forward, using `user_version` as the
 * only record of which form a file has. The table texts are shared: `full` joins them for an empty
 * file, and the step strings reuse some of them for upgrades. A caller passes the number returned
 * by check to migrate, which either runs `full` once or walks through the steps, each in a
 * transaction of its own.
 */
#include "app/library/schema.h"

#include <string>

namespace orvel::schema {

namespace {

// Holds the present form of the table, including the columns that step_2 and step_4 add to older
// files. A new column here needs a matching step. AUTOINCREMENT keeps the id of a deleted item
// from being given to a later one.
constexpr const char * transcripts_table =
    "CREATE TABLE transcripts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    title TEXT NOT NULL,\n"
    "    source TEXT NOT NULL,\n"
    "    model TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    error TEXT,\n"
    "    duration_ms INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    peaks BLOB,\n"
    "    unsaved INTEGER NOT NULL DEFAULT 0\n"
    ");\n";

// The index leads with transcript_id and start_ms, so the phrases of one item can be read in time
// order without scanning the others.
constexpr const char * phrases_table =
    "CREATE TABLE phrases (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    transcript_id INTEGER NOT NULL REFERENCES transcripts (id) ON DELETE CASCADE,\n"
    "    start_ms INTEGER NOT NULL,\n"
    "    end_ms INTEGER NOT NULL,\n"
    "    speaker INTEGER,\n"
    "    text TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX phrases_transcript ON phrases (transcript_id, start_ms);\n";

constexpr const char * speakers_table =
    "CREATE TABLE speakers (\n"
    "    transcript_id INTEGER NOT NULL REFERENCES transcripts (id) ON DELETE CASCADE,\n"
    "    speaker INTEGER NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    PRIMARY KEY (transcript_id, speaker)\n"
    ");\n";

// Must stay as it was at version 3, because step_3 runs it as well. A column such as `pending`
// written here would make the ALTER TABLE in intents_and_exports fail on a duplicate name.
constexpr const char * settings_and_files_tables =
    "CREATE TABLE settings (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE files (\n"
    "    transcript_id INTEGER PRIMARY KEY REFERENCES transcripts (id) ON DELETE CASCADE,\n"
    "    audio TEXT,\n"
    "    text TEXT,\n"
    "    text_hash TEXT\n"
    ");\n";

// The links a change of the records folder is about to store, written before the folder
// changes, and the folders where an export may have left a temporary file.
constexpr const char * intents_and_exports =
    "ALTER TABLE files ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE files ADD COLUMN next_audio TEXT;\n"
    "ALTER TABLE files ADD COLUMN next_text TEXT;\n"
    "ALTER TABLE files ADD COLUMN next_hash TEXT;\n"
    "CREATE TABLE exports (\n"
    "    dir TEXT NOT NULL,\n"
    "    pid INTEGER NOT NULL,\n"
    "    PRIMARY KEY (dir, pid)\n"
    ");\n";

const std::string full = std::string(transcripts_table) + phrases_table + speakers_table +
                         settings_and_files_tables + intents_and_exports + "PRAGMA user_version = 5;";

const std::string step_2 = "ALTER TABLE transcripts ADD COLUMN peaks BLOB;\nPRAGMA user_version = 2;";

const std::string step_3 = std::string(settings_and_files_tables) + "PRAGMA user_version = 3;";

// Items with an empty source that are not done are marked unsaved; finished ones keep the default
// 0.
const std::string step_4 =
    "ALTER TABLE transcripts ADD COLUMN unsaved INTEGER NOT NULL DEFAULT 0;\n"
    "UPDATE transcripts SET unsaved = 1 WHERE source = '' AND status <> 'done';\n"
    "PRAGMA user_version = 4;";

const std::string step_5 = std::string(intents_and_exports) + "PRAGMA user_version = 5;";

// SQLite keeps `user_version` under the transaction too, so a step that fails before the commit
// leaves both the tables and the number as they were.
Result<> step(db::Connection & db, const std::string & statements) {
    auto tx = db::Transaction::begin(db);
    if (!tx) return failure(tx);
    if (auto done = db.batch(statements.c_str()); !done) return done;
    return tx->commit();
}

}  // namespace

Result<std::int64_t> check(db::Connection & db) {
    auto query = db.prepare("PRAGMA user_version");
    if (!query) return failure(query);
    auto row = query->step();
    if (!row) return failure(row);
    auto found = query->integer(0);
    if (!found) return found;
    if (*found < 0 || *found > version) {
        return fail("база создана более новой версией программы (схема " + std::to_string(*found) + ")");
    }
    return found;
}

Result<> migrate(db::Connection & db, std::int64_t found) {
    if (found == 0) return step(db, full);
    // steps[from - 1] leads from version `from` to the next. A file at 3 runs steps[2] and
    // steps[3], that is step_4 and step_5; a file at 5 runs nothing.
    const std::string * steps[] = {&step_2, &step_3, &step_4, &step_5};
    for (std::int64_t from = found; from < version; ++from) {
        if (auto done = step(db, *steps[from - 1]); !done) return done;
    }
    return {};
}

}  // namespace orvel::schema
